#pragma once
// What the settings tests share: a real engine in a temporary data folder, the application state
// over it with an in-memory keychain and a recording shell, and the analytics events this process
// sent (to a loopback capture peer set up once per process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/platform/keychain.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/error.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_test/http_server.hpp"

namespace harkwell_desktop::testing {

// Sets one environment variable for a scope, then puts back what was there.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A shell that records what the commands asked of it and answers from a script.
class RecordingShell final : public Shell {
 public:
  void apply_menus(l10n::Lang lang) override {
    std::lock_guard lock(mu);
    menus.push_back(lang);
  }
  std::optional<TabRecording> tab_recording(const std::string& id) override {
    std::lock_guard lock(mu);
    for (const auto& t : tabs)
      if (t.session_id == id) return t;
    return std::nullopt;
  }
  TabControlOutcome tab_control(const std::string& id, const std::string& control,
                                const nlohmann::json& value) override {
    std::lock_guard lock(mu);
    controls.push_back({{"id", id}, {"control", control}, {"value", value}});
    if (tab_gone) return TabControlOutcome::no_tab_recording;
    if (!extension_takes)
      throw zc_core::Error("The browser is not responding. Try again from Chrome.");
    return TabControlOutcome::sent;
  }
  std::optional<std::vector<std::string>> open_many(const OpenManyDialog&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> open_file(const OpenFileDialog& dialog) override {
    std::lock_guard lock(mu);
    dialogs.push_back(dialog);
    if (choices.empty()) return std::nullopt;
    auto c = choices.front();
    choices.pop_front();
    return c;
  }
  std::optional<std::string> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> pick_folder(const FolderDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> downloads_dir() override { return std::nullopt; }
  bool copy_text(const std::string&) override { return false; }
  std::optional<std::filesystem::path> resource_dir() override { return resources; }
  std::filesystem::path cache_dir() override { return cache; }

  std::mutex mu;
  std::vector<l10n::Lang> menus;
  std::vector<TabRecording> tabs;
  std::vector<nlohmann::json> controls;
  bool extension_takes = true;
  bool tab_gone = false;
  std::vector<OpenFileDialog> dialogs;
  std::deque<std::optional<std::filesystem::path>> choices;
  std::optional<std::filesystem::path> resources;
  std::filesystem::path cache;
};

// The analytics events of this process, in order. The first call points analytics at a loopback
// peer (it can be set once per process) and turns diagnostics on.
class SentEvents {
 public:
  static SentEvents& get();
  // Every event so far as {"event", "properties"}.
  std::vector<nlohmann::json> all() const;
  std::vector<nlohmann::json> named(const std::string& event) const;
  // Waits until `n` events in all have arrived.
  bool wait_total(std::size_t n) const;

 private:
  SentEvents();
  std::unique_ptr<zc_test::HttpServer> server_;
};

class SettingsTest : public zc_engine::testing::EngineTest {
 protected:
  SettingsTest();
  // Starts the engine on the default settings with no key in the environment.
  void start_default();

  std::filesystem::path config_file() const { return data_dir() / "config.json"; }
  std::string config_text() const {
    std::ifstream in(config_file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<platform::MemoryKeychain> keychain_ =
      std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  AppState state_;
};

}  // namespace harkwell_desktop::testing
