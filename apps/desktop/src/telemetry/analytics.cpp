#include "harkwell_desktop/telemetry/analytics.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/post.hpp>

#include "build_settings.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/settings.hpp"
#include "log.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_net/http_client.hpp"

namespace harkwell_desktop::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(6);

std::string install_id(const fs::path& data_dir) {
  const fs::path file = data_dir / "install_id";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const auto id = zc_core::config::text::trim(text);
      if (!in.bad() && id.size() >= 16 && id.size() <= 64) return std::string(id);
    }
  }
  std::string id = "linux_" + zc_core::new_id();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  try {
    zc_core::config::write_private_bytes(file, id);
  } catch (const zc_core::config::IoError&) {
    // A failure leaves the new id to this run alone.
  }
  return id;
}

}  // namespace

std::optional<Analytics> Analytics::create(std::string_view app_version, const fs::path& data_dir,
                                           boost::asio::any_io_executor executor) {
  auto key = setting("HARKWELL_POSTHOG_KEY", std::string(build::analytics_key()));
  if (!key) return std::nullopt;
  std::string host;
  if (auto configured = setting("HARKWELL_POSTHOG_HOST"))
    host = *configured;
  else if (!build::analytics_host().empty())
    host = build::analytics_host();
  else
    host = std::string(zc_core::config::builtin_service_url()) + "/t";
  while (!host.empty() && host.back() == '/') host.pop_back();

  Analytics a;
  a.capture_url = host + "/capture/";
  a.key = std::move(*key);
  a.distinct_id = install_id(data_dir);
  a.app_version = std::string(app_version);
  try {
    a.client = zc_net::HttpClient::create(executor);
  } catch (...) {
    return std::nullopt;
  }
  a.executor = std::move(executor);
  return a;
}

std::string Analytics::event_body(std::string_view event, nlohmann::json properties) const {
  properties["$lib"] = "harkwell-linux";
  properties["app_version"] = app_version;
  properties["arch"] = std::string(build::machine());
  properties["os"] = "linux";
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = key;
  body["distinct_id"] = distinct_id;
  body["event"] = std::string(event);
  body["properties"] = std::move(properties);
  return zc_core::json::dump_compact(body);
}

void Analytics::send(std::string_view event, nlohmann::json properties) const {
  if (!properties.is_object()) return;
  std::string body = event_body(event, std::move(properties));
  boost::asio::post(
      executor, [client = client, url = capture_url, body = std::move(body)]() mutable {
        zc_net::Request request{
            "POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
        zc_net::RequestOptions options;
        options.connect_timeout = kSendTimeout;
        options.total_timeout = kSendTimeout;
        options.follow_redirects = false;
        client->async_send(std::move(request), std::move(options),
                           [](std::exception_ptr, zc_net::Response) {});
      });
}

namespace {
std::atomic<const Analytics*> g_analytics{nullptr};
}  // namespace

AnalyticsCell ANALYTICS;

const Analytics* AnalyticsCell::get() const {
  return g_analytics.load(std::memory_order_acquire);
}

bool AnalyticsCell::set(Analytics value) {
  // Never destroyed: sends may still run while the process ends.
  auto* fresh = new Analytics(std::move(value));
  const Analytics* expected = nullptr;
  if (g_analytics.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

void init_analytics(std::string_view app_version, const fs::path& data_dir,
                    boost::asio::any_io_executor executor) {
  if (auto a = Analytics::create(app_version, data_dir, std::move(executor)))
    ANALYTICS.set(std::move(*a));
}

void track(std::string_view event, nlohmann::json properties) {
  if (!DIAGNOSTICS_ENABLED.load(std::memory_order_relaxed)) return;
  const Analytics* a = ANALYTICS.get();
  if (a == nullptr) return;
  a->send(event, std::move(properties));
}

void track_event(std::string_view event, std::optional<nlohmann::json> properties) {
  if (event.empty() || event.size() > 64) return;
  for (char c : event)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return;
  nlohmann::json props =
      properties && properties->is_object() ? std::move(*properties) : nlohmann::json::object();
  log()->info("analytics_event event={}", event);
  track(event, std::move(props));
}

}  // namespace harkwell_desktop::telemetry
