/*
 * Gives the settings tests one process-wide capture of analytics events and a fresh application
 * state per test. The first use of the capture starts a loopback HTTP server, puts its address in
 * the environment and only then starts analytics, so that order must stay. Events are read back
 * from the server's stored requests, which keep growing across tests.
 */
#include "settings_fixture.hpp"

#include <cstdlib>

#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::testing {

namespace {

zc_runtime::Runtime& analytics_runtime() {
  // Lives for the process, as the analytics client it serves.
  static auto* rt = [] {
    // The pointer is static and never deleted, so no destructor stops the runtime at exit.
    auto* r = new zc_runtime::Runtime(zc_runtime::RuntimeOptions{1, 1});
    r->start();
    return r;
  }();
  return *rt;
}

}  // namespace

SentEvents::SentEvents() : server_(std::make_unique<zc_test::HttpServer>()) {
  server_->on("POST", "/capture/", zc_test::Reply::json(200, "{}"));
  server_->start();
  ::setenv("HARKWELL_POSTHOG_KEY", "phc_settings", 1);
  ::setenv("HARKWELL_POSTHOG_HOST", server_->base_url().c_str(), 1);
  // Static, so the folder outlasts this constructor and stays there while analytics uses it.
  static zc_test::TempDir data("zc-settings-analytics");
  telemetry::init_analytics("0.1.0", data.path(), analytics_runtime().executor());
  telemetry::set_diagnostics_enabled(true);
}

SentEvents& SentEvents::get() {
  static SentEvents* events = new SentEvents();
  return *events;
}

std::vector<nlohmann::json> SentEvents::all() const {
  // Parses the stored requests anew on each call, one event per request in the server's order; a
  // body that is not JSON throws.
  std::vector<nlohmann::json> out;
  for (const auto& r : server_->requests()) {
    auto body = nlohmann::json::parse(r.body);
    // What every event carries is left out, so tests compare what the command sent.
    for (const char* common : {"$lib", "app_version", "arch", "os"})
      body["properties"].erase(common);
    out.push_back({{"event", body["event"]}, {"properties", body["properties"]}});
  }
  return out;
}

std::vector<nlohmann::json> SentEvents::named(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& e : all())
    if (e["event"] == event) out.push_back(e);
  return out;
}

// `n` counts from the start of the process: with 3 events already in, a test that sends 2 waits
// for 5.
bool SentEvents::wait_total(std::size_t n) const {
  return server_->wait_for_requests(n, std::chrono::seconds(20));
}

SettingsTest::SettingsTest() {
  (void)SentEvents::get();
  ::unsetenv("MOSS_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  // Shared with the fixture's own pointers, so a test sees what the commands did to them.
  state_.keychain = keychain_;
  state_.shell = shell_;
  state_.api_port = 47100;
}

void SettingsTest::start_default() {
  // The engine comes first, as the language is read from its configuration.
  state_.engine = start(zc_core::config::Config{});
  // As the shell does at start: the menus' language from the settings.
  state_.lang.replace(l10n::Lang::parse(state_.engine->config().output_lang));
}

}  // namespace harkwell_desktop::testing
