#pragma once
// Product analytics: one JSON event per POST to the analytics capture endpoint, sent in the
// background only while diagnostics are on. Best effort: never queued, retried or reported back.
// Every function is safe from any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace zc_net {
class HttpClient;
}

namespace harkwell_desktop::telemetry {

// The analytics client. Immutable once made.
struct Analytics {
  std::string capture_url;  // the host without trailing "/", then "/capture/"
  std::string key;          // the analytics project key
  std::string distinct_id;  // the install id
  std::string app_version;
  std::shared_ptr<zc_net::HttpClient> client;  // 6 s per request, no redirects
  boost::asio::any_io_executor executor;       // where sends start

  // The client of this run, or nothing when HARKWELL_POSTHOG_KEY (built-in default) gives no key.
  // The host comes from HARKWELL_POSTHOG_HOST, else the built-in host (the product service's
  // address followed by "/t"). Reads "install_id" in `data_dir`, or writes a new id there
  // ("linux_" + a new record id) when the file is missing or its trimmed text is not 16 to 64 bytes
  // long; a failed write is ignored (the new id serves this run). Sends run on `executor`.
  static std::optional<Analytics> create(std::string_view app_version,
                                         const std::filesystem::path& data_dir,
                                         boost::asio::any_io_executor executor);

  // The body of one event: compact JSON, keys in byte order; the properties get "$lib", "os",
  // "arch" and "app_version" (replacing the caller's entries of those names).
  std::string event_body(std::string_view event, nlohmann::json properties) const;

  // Hands one event to a detached send on the executor; returns at once. Properties that are not
  // an object send nothing. Ignores the diagnostics switch (track() checks it).
  void send(std::string_view event, nlohmann::json properties) const;
};

// The process-wide analytics client: empty until init_analytics() succeeds; the first value
// stored stays for the rest of the process (it is never destroyed).
class AnalyticsCell {
 public:
  const Analytics* get() const;
  // Stores `value` when the cell is empty; returns whether it did.
  bool set(Analytics value);
};
extern AnalyticsCell ANALYTICS;

// Makes this run's client (Analytics::create) and stores it in ANALYTICS, whether or not
// diagnostics are on (the install id is read or written either way).
void init_analytics(std::string_view app_version, const std::filesystem::path& data_dir,
                    boost::asio::any_io_executor executor);

// Sends one event while diagnostics are on and ANALYTICS holds a client; properties that are not
// a JSON object send nothing. Never blocks on the network, never fails.
void track(std::string_view event, nlohmann::json properties);

// The body of the command "track_event": a name of 1 to 64 bytes of 0-9, a-z and "_" is logged
// ("analytics_event", field "event") and sent through track() with the properties (an empty object
// when absent or not an object); any other name does nothing at all.
void track_event(std::string_view event, std::optional<nlohmann::json> properties);

}  // namespace harkwell_desktop::telemetry
