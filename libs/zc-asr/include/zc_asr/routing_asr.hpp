#pragma once
// RoutingAsr: the one transcription adapter the rest of the system talks to. It sends each chunk
// to the online adapter while that works and falls back to the local whisper model for a while
// when the online credits run out or the network fails, probing the online route again later.
// Shared and thread-safe: many chunk jobs route at once while the engine swaps the adapters.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/service.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/watch.hpp"

namespace zc_asr::routing {

using Clock = std::chrono::steady_clock;

// The online route: its adapter, the transport settings of its retries and probes, and its
// fallback state. Replaced as a whole when the online adapter changes.
struct Online {
  Online(zc_core::config::AsrTransport transport, AsrAdapterPtr adapter)
      : transport(std::move(transport)), adapter(std::move(adapter)) {}
  Online(const Online&) = delete;
  Online& operator=(const Online&) = delete;

  const zc_core::config::AsrTransport transport;
  const AsrAdapterPtr adapter;
  // Whoever holds the one permit runs the network retries or a probe; others route around.
  zc_runtime::Semaphore probe_gate{1};

  // Present while the route is in fallback; cleared only by a probe.
  std::optional<Clock::time_point> deferred_until() const;
  // "quota" or "network": why the route was last deferred; null before any deferral.
  const char* reason() const;

  // Fallback state, guarded by `mu` (never held across a wait).
  mutable std::mutex mu;
  std::optional<Clock::time_point> deferred;
  const char* why = nullptr;
};

using OnlinePtr = std::shared_ptr<Online>;

class RoutingAsr final : public AsrAdapter {
 public:
  // A router over `online` (none when null), both flags false and no local adapter.
  static std::shared_ptr<RoutingAsr> with_transport(AsrAdapterPtr online,
                                                    zc_core::config::AsrTransport transport);
  RoutingAsr(AsrAdapterPtr online, zc_core::config::AsrTransport transport);
  RoutingAsr(const RoutingAsr&) = delete;
  RoutingAsr& operator=(const RoutingAsr&) = delete;

  // Installs a new online route (or none) without deferral and resets both flags. Chunks being
  // routed at this moment drop their attempt and start over against the new route.
  void set_online_with_transport(AsrAdapterPtr online, zc_core::config::AsrTransport transport);
  // Installs or removes the local adapter and resets `last_request_failed`.
  void set_local(AsrAdapterPtr local);
  AsrAdapterPtr local() const;

  // "online", "fallback", "local" or "unavailable".
  std::string mode() const;
  // "quota" or "network" while in fallback, else none.
  std::optional<std::string> fallback_reason() const;
  // The local adapter for quick live previews while the online route is in use, else null.
  AsrAdapterPtr preview_adapter() const;
  bool quota_exhausted() const;
  bool last_request_failed() const;

  std::string id() const override;
  double usd_per_minute() const override;
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override;
  // Routes the chunk and returns the output of whichever adapter transcribed it. Adapter errors
  // pass through unchanged; without any usable adapter: "No local transcription model is ready".
  Task<AsrOutput> transcribe_output(std::span<const float> audio,
                                    std::optional<std::string> lang) override;

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  Task<AsrOutput> route_online(OnlinePtr online, Flag quota, std::span<const float> audio,
                               const std::optional<std::string>& lang);
  Task<AsrOutput> network_retry(const OnlinePtr& online, const Flag& quota,
                                std::span<const float> audio,
                                const std::optional<std::string>& lang, std::exception_ptr first);
  Task<AsrOutput> deferred_route(const OnlinePtr& online, const Flag& quota,
                                 std::span<const float> audio,
                                 const std::optional<std::string>& lang);
  Task<AsrOutput> local_or_error(std::span<const float> audio,
                                 const std::optional<std::string>& lang, std::exception_ptr error);
  Flag quota_flag() const;
  Flag failed_flag() const;
  bool pending(const Online& online) const;

  zc_runtime::WatchSender<OnlinePtr> online_;
  mutable std::shared_mutex failed_mu_;
  Flag last_failed_;
  mutable std::shared_mutex quota_mu_;
  Flag quota_;
  mutable std::shared_mutex local_mu_;
  AsrAdapterPtr local_;
};

// True for errors that mean the online service could not be reached: a retryable upstream status,
// an HTTP connect failure, time-out or broken body, or a network error of the operating system.
bool is_transport_error(const std::exception& error);

}  // namespace zc_asr::routing
