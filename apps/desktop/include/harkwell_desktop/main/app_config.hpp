#pragma once
// The application's configuration, fixed at build time: the window "main", its page and
// security policy, the identifiers, the companion programs and the updater section.
#include <string>
#include <vector>

namespace harkwell_desktop::main {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Harkwell";
  int width = 1080;
  int height = 760;
  int min_width = 720;
  int min_height = 480;
};

struct AppConfig {
  std::string identifier;
  std::string version;
  WindowConfig window;
  std::string content_security_policy;
  std::vector<std::string> companions;  // programs shipped beside the executable
  bool updater = false;                 // an updater section (endpoint and key) is present
  // Builds the configuration. Throws zc_core::Error when the embedded interface lacks the
  // window's page.
  static AppConfig generate();
};

}  // namespace harkwell_desktop::main
