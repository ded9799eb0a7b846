/*
 * Routes each chunk to the online adapter or the local model and remembers when the online one
 * should be left alone. `transcribe_output` takes a snapshot of the route and races the attempt
 * against its replacement. `route_online` then tries once and falls back according to the kind of
 * failure. Quota and network failures put a deferral on the shared `Online` object; while it
 * stands, chunks go to the local model, except for a probe once its time has passed. Routes,
 * models and flags are handed out as shared pointers, so a running chunk keeps what it started
 * with.
 */
#include "zc_asr/routing_asr.hpp"

#include <system_error>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "zc_net/http_error.hpp"
#include "zc_runtime/timer.hpp"


// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr::routing {

namespace {

// `is_non_retryable_failure_message` recognises the beginning of this text, so the two have to
// change together.
constexpr const char* kNoLocal = "No local transcription model is ready";
// String literals, because `Online` keeps only the pointer and `reason` hands it out after
// releasing the lock.
constexpr const char* kQuota = "quota";
constexpr const char* kNetwork = "network";

// Decides what happens with a local model present: quota defers the online route at once,
// transport retries first and then defers, and other goes to the caller without any fallback.
enum class Failure { quota, transport, other };

// Matches the operating system's network failures, whichever error type carries them.
template <class Code>
bool is_network_code(const Code& code) {
  using E = std::errc;
  for (E e : {E::connection_refused, E::connection_reset, E::host_unreachable,
              E::network_unreachable, E::connection_aborted, E::not_connected, E::network_down,
              E::broken_pipe, E::timed_out}) {
    if (code == std::make_error_condition(e)) return true;
  }
  return false;
}

// Looks at the outermost exception only; `is_transport_error` walks the nested ones. A
// `RetryableUpstreamError` counts as transport, so an overloaded service leads to the local model
// just as a dead connection does.
bool is_transport_here(const std::exception& e) {
  if (dynamic_cast<const RetryableUpstreamError*>(&e)) return true;
  if (const auto* http = dynamic_cast<const zc_net::HttpError*>(&e)) {
    using K = zc_net::HttpErrorKind;
    const auto kind = http->kind();
    return kind == K::ConnectFailed || kind == K::TimedOut || kind == K::ConnectionLost;
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    return is_network_code(sys->code());
  }
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
    const auto& code = sys->code();
    // Asio reports a connection closed by the peer with a code of its own that matches none of the
    // system conditions below.
    if (code == boost::asio::error::eof) return true;
    using B = boost::system::errc::errc_t;
    for (B b : {B::connection_refused, B::connection_reset, B::host_unreachable,
                B::network_unreachable, B::connection_aborted, B::not_connected, B::network_down,
                B::broken_pipe, B::timed_out}) {
      if (code == boost::system::errc::make_error_condition(b)) return true;
    }
  }
  return false;
}

// Needs a non-null error, since rethrowing a null pointer is undefined. Quota has its own handler
// ahead of the general one, so it is not judged as a transport failure.
Failure classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const QuotaExceeded&) {
    return Failure::quota;
  } catch (const std::exception& e) {
    return is_transport_error(e) ? Failure::transport : Failure::other;
  } catch (...) {
  }
  return Failure::other;
}

// One attempt's result without throwing, so that callers can await after inspecting it.
struct Tried {
  // After an attempt exactly one of the two members is set.
  std::optional<AsrOutput> output;
  std::exception_ptr error;
};

// One attempt against the online adapter, without the adapter's own retry delays.
Task<Tried> try_once(AsrAdapterPtr adapter, std::span<const float> audio,
                     std::optional<std::string> lang) {
  // The adapter is held by value, so it outlives the suspension even if the route is replaced
  // meanwhile.
  Tried tried;
  try {
    auto segments = co_await adapter->transcribe_once(audio, std::move(lang));
    tried.output = adapter->output(std::move(segments));
  } catch (...) {
    tried.error = std::current_exception();
  }
  co_return tried;
}

// The end of a deferral only moves later: with one standing until second 600, a failure at second
// 100 asking for 60 more leaves it at 600.
void defer(Online& online, std::uint64_t secs, const char* reason) {
  const auto until = Clock::now() + std::chrono::seconds(secs);
  std::lock_guard lock(online.mu);
  if (!online.deferred || *online.deferred < until) online.deferred = until;
  online.why = reason;
}

void clear_deferral(Online& online) {
  std::lock_guard lock(online.mu);
  online.deferred.reset();
  online.why = nullptr;
}

// Set and expired. A deferral does not vanish when its time passes; it then merely permits a
// probe, and `pending` stays true until `clear_deferral` runs.
bool deferral_due(const Online& online) {
  std::lock_guard lock(online.mu);
  return online.deferred && *online.deferred <= Clock::now();
}

}  // namespace

// Follows the chain of nested causes, so a general error such as "not reachable" counts as
// transport when the client's connection failure is nested in it.
bool is_transport_error(const std::exception& error) {
  if (is_transport_here(error)) return true;
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    // An exception created outside a handler has no nested cause, and rethrowing a null pointer is
    // undefined.
    if (!nested->nested_ptr()) return false;
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
      return is_transport_error(inner);
    } catch (...) {
    }
  }
  return false;
}

std::optional<Clock::time_point> Online::deferred_until() const {
  std::lock_guard lock(mu);
  return deferred;
}

const char* Online::reason() const {
  std::lock_guard lock(mu);
  return why;
}

std::shared_ptr<RoutingAsr> RoutingAsr::with_transport(AsrAdapterPtr online,
                                                       zc_core::config::AsrTransport transport) {
  return std::make_shared<RoutingAsr>(std::move(online), std::move(transport));
}

// Without an adapter the route itself is null, so a non-null `OnlinePtr` always has an adapter to
// call.
RoutingAsr::RoutingAsr(AsrAdapterPtr online, zc_core::config::AsrTransport transport)
    : online_(online ? std::make_shared<Online>(std::move(transport), std::move(online))
                     : OnlinePtr{}),
      last_failed_(std::make_shared<std::atomic<bool>>(false)),
      quota_(std::make_shared<std::atomic<bool>>(false)) {}

// Installs new flag objects instead of resetting the old ones: a chunk still running under the
// previous route writes to the flags it took, and its late result cannot show up as the new
// route's state. Both setters take `failed_mu_` before any other lock.
void RoutingAsr::set_online_with_transport(AsrAdapterPtr online,
                                           zc_core::config::AsrTransport transport) {
  std::unique_lock failed_lock(failed_mu_);
  std::unique_lock quota_lock(quota_mu_);
  online_.send(online ? std::make_shared<Online>(std::move(transport), std::move(online))
                      : OnlinePtr{});
  last_failed_ = std::make_shared<std::atomic<bool>>(false);
  quota_ = std::make_shared<std::atomic<bool>>(false);
}

// Leaves the quota flag alone, as that belongs to the online route. Running chunks are not
// restarted; they ask `local()` again at the point where they need a fallback.
void RoutingAsr::set_local(AsrAdapterPtr local) {
  std::unique_lock failed_lock(failed_mu_);
  {
    std::unique_lock lock(local_mu_);
    local_ = std::move(local);
  }
  last_failed_ = std::make_shared<std::atomic<bool>>(false);
}

AsrAdapterPtr RoutingAsr::local() const {
  std::shared_lock lock(local_mu_);
  return local_;
}

RoutingAsr::Flag RoutingAsr::quota_flag() const {
  std::shared_lock lock(quota_mu_);
  return quota_;
}

RoutingAsr::Flag RoutingAsr::failed_flag() const {
  std::shared_lock lock(failed_mu_);
  return last_failed_;
}

// True for as long as a deferral is set, even past its time.
bool RoutingAsr::pending(const Online& online) const { return online.deferred_until().has_value(); }

// A deferral shows as "fallback" only while there is a local model to fall back to.
std::string RoutingAsr::mode() const {
  const OnlinePtr online = online_.get();
  const bool has_local = local() != nullptr;
  if (!online) return has_local ? "local" : "unavailable";
  return has_local && pending(*online) ? "fallback" : "online";
}

std::optional<std::string> RoutingAsr::fallback_reason() const {
  const OnlinePtr online = online_.get();
  if (!online || !local()) return std::nullopt;
  std::lock_guard lock(online->mu);
  if (!online->deferred || !online->why) return std::nullopt;
  return std::string(online->why);
}

// Null while the online route is absent or deferred, when the local model is already the one
// producing the results.
AsrAdapterPtr RoutingAsr::preview_adapter() const {
  const OnlinePtr online = online_.get();
  if (!online || pending(*online)) return nullptr;
  return local();
}

bool RoutingAsr::quota_exhausted() const { return quota_flag()->load(); }

bool RoutingAsr::last_request_failed() const { return failed_flag()->load(); }

// Names the adapter the next chunk would normally use; the id of the one that really answered
// travels in `AsrOutput`.
std::string RoutingAsr::id() const {
  const OnlinePtr online = online_.get();
  const AsrAdapterPtr local_adapter = local();
  if (online) {
    return local_adapter && pending(*online) ? local_adapter->id() : online->adapter->id();
  }
  return local_adapter ? local_adapter->id() : "unconfigured";
}

double RoutingAsr::usd_per_minute() const {
  const OnlinePtr online = online_.get();
  return online ? online->adapter->usd_per_minute() : 0.0;
}

// The reverse of the base class, where `transcribe_output` calls `transcribe`. Both have to stay
// overridden here, or the two would call each other without end.
Task<std::vector<AsrSegment>> RoutingAsr::transcribe(std::span<const float> audio,
                                                     std::optional<std::string> lang) {
  auto out = co_await transcribe_output(audio, std::move(lang));
  co_return std::move(out.segments);
}

Task<AsrOutput> RoutingAsr::transcribe_output(std::span<const float> audio,
                                              std::optional<std::string> lang) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const Flag failed = failed_flag();
    const Flag quota = quota_flag();
    // Subscribing before reading the route ensures that a replacement arriving after the read
    // still wakes `changed()` below.
    auto watch = online_.subscribe();
    const OnlinePtr online = watch.get_and_mark_seen();

    // Local only: this path is not raced, so an online route set meanwhile takes effect from the
    // next chunk.
    if (!online) {
      const AsrAdapterPtr local_adapter = local();
      if (!local_adapter) throw zc_core::Error(kNoLocal);
      Tried tried;
      try {
        tried.output = co_await local_adapter->transcribe_output(audio, lang);
      } catch (...) {
        tried.error = std::current_exception();
      }
      failed->store(tried.error != nullptr);
      if (tried.error) std::rethrow_exception(tried.error);
      co_return std::move(*tried.output);
    }

    // The attempt never throws, so that the race below ends with whichever side finishes first:
    // the attempt, or a replacement of the online route (which drops the attempt and its permit).
    auto attempt = [&]() -> Task<Tried> {
      Tried tried;
      try {
        tried.output = co_await route_online(online, quota, audio, lang);
      } catch (...) {
        tried.error = std::current_exception();
      }
      co_return tried;
    };
    // Asio's `||` waits for the first side to succeed and does not count an exception as one. A
    // thrown failure would therefore leave the chunk waiting for a route change, which is why
    // `attempt` stores it.
    auto raced = co_await (attempt() || watch.changed());
    // `audio` and `lang` were only lent to the dropped attempt, so they are intact for the next
    // pass, and neither flag is written for the abandoned result here.
    if (raced.index() == 1) continue;  // a new online route: route the chunk again

    Tried tried = std::move(std::get<0>(raced));
    failed->store(tried.error != nullptr);
    if (tried.error) std::rethrow_exception(tried.error);
    co_return std::move(*tried.output);
  }
}

// Checks the cases in order: no local model, a deferral in place, and then one plain attempt whose
// failure picks the fallback.
Task<AsrOutput> RoutingAsr::route_online(OnlinePtr online, Flag quota,
                                         std::span<const float> audio,
                                         const std::optional<std::string>& lang) {
  if (!local()) {
    // Without a local model there is nothing to fall back to: the adapter's own retries decide.
    Tried tried;
    try {
      tried.output = co_await online->adapter->transcribe_output(audio, lang);
    } catch (...) {
      tried.error = std::current_exception();
    }
    if (tried.output) {
      quota->store(false);
      co_return std::move(*tried.output);
    }
    // Only the flag is set, without a deferral, because no other adapter could take the chunks
    // meanwhile. Other failures leave the flag as it was.
    if (classify(tried.error) == Failure::quota) quota->store(true);
    std::rethrow_exception(tried.error);
  }

  if (pending(*online)) co_return co_await deferred_route(online, quota, audio, lang);

  // A single attempt without the adapter's own delays, so that the fallback is not held up by
  // them.
  Tried tried = co_await try_once(online->adapter, audio, lang);
  if (tried.output) {
    quota->store(false);
    co_return std::move(*tried.output);
  }
  switch (classify(tried.error)) {
    case Failure::quota:
      quota->store(true);
      defer(*online, online->transport.quota_probe_secs, kQuota);
      co_return co_await local_or_error(audio, lang, tried.error);
    case Failure::transport:
      co_return co_await network_retry(online, quota, audio, lang, tried.error);
    case Failure::other:
      break;
  }
  std::rethrow_exception(tried.error);
}

// Retries for one chunk at a time behind `probe_gate`. With fallback delays of 1 and 2 seconds it
// waits 1, tries, waits 2, tries, then defers the route for `probe_secs` and turns to the local
// model. The caller's first attempt comes on top, making three in all.
Task<AsrOutput> RoutingAsr::network_retry(const OnlinePtr& online, const Flag& quota,
                                          std::span<const float> audio,
                                          const std::optional<std::string>& lang,
                                          std::exception_ptr first) {
  std::optional<zc_runtime::SemaphorePermit> permit = co_await online->probe_gate.acquire();
  // Chunks that queued at the gate find the deferral set by the one before them and skip their own
  // round of waiting.
  if (pending(*online)) {
    // Another chunk has already given up on the network meanwhile.
    permit.reset();
    co_return co_await local_or_error(audio, lang, first);
  }
  std::exception_ptr last = std::move(first);
  for (const std::uint64_t secs : online->transport.fallback_retries_secs) {
    // Asked again on each pass, as the model can be removed during a wait; without it there is
    // nothing to retry for and the last error goes out.
    if (!local()) {
      permit.reset();
      std::rethrow_exception(last);
    }
    co_await zc_runtime::sleep(std::chrono::seconds(secs));
    if (pending(*online)) break;
    Tried tried = co_await try_once(online->adapter, audio, lang);
    if (tried.output) {
      quota->store(false);
      permit.reset();
      co_return std::move(*tried.output);
    }
    const Failure failure = classify(tried.error);
    if (failure == Failure::quota) {
      quota->store(true);
      defer(*online, online->transport.quota_probe_secs, kQuota);
      permit.reset();
      co_return co_await local_or_error(audio, lang, tried.error);
    }
    if (failure == Failure::other) {
      permit.reset();
      std::rethrow_exception(tried.error);
    }
    last = tried.error;
  }
  // The deferral has to be set before the permit is released, or the next chunk at the gate would
  // see none and repeat all the retries. The permit goes before the local decoding so that nobody
  // queues behind it.
  defer(*online, online->transport.probe_secs, kNetwork);
  permit.reset();
  co_return co_await local_or_error(audio, lang, last);
}

Task<AsrOutput> RoutingAsr::deferred_route(const OnlinePtr& online, const Flag& quota,
                                           std::span<const float> audio,
                                           const std::optional<std::string>& lang) {
  if (deferral_due(*online)) {
    // Only one chunk probes; the others never wait for it.
    if (auto permit = online->probe_gate.try_acquire()) {
      // Checked again under the permit: another chunk may have finished its probe between the
      // first check and the acquisition, moving or clearing the deferral.
      if (deferral_due(*online)) {
        Tried tried = co_await try_once(online->adapter, audio, lang);
        // `classify` must not see the null error of a success, so `other` merely fills the place
        // there.
        const Failure failure = tried.output ? Failure::other : classify(tried.error);
        if (tried.output || failure == Failure::other) {
          // Answered (even with an error of its own): the route is online again.
          clear_deferral(*online);
          if (tried.output) quota->store(false);
          permit.reset();
          if (tried.error) std::rethrow_exception(tried.error);
          co_return std::move(*tried.output);
        }
        // A failed probe renews the deferral from now, and this chunk carries on to the local
        // model below.
        if (failure == Failure::quota) {
          quota->store(true);
          defer(*online, online->transport.quota_probe_secs, kQuota);
        } else {
          defer(*online, online->transport.probe_secs, kNetwork);
        }
      }
      permit.reset();
    }
  }
  if (const AsrAdapterPtr local_adapter = local())
    co_return co_await local_adapter->transcribe_output(audio, lang);
  // The local model was removed during the deferral, so the online adapter is asked after all,
  // this time with its own retries.
  co_return co_await online->adapter->transcribe_output(audio, lang);
}

// `error` is the online failure that led here and is thrown only when no local model is left. If
// the local model fails, its own error reaches the caller instead.
Task<AsrOutput> RoutingAsr::local_or_error(std::span<const float> audio,
                                           const std::optional<std::string>& lang,
                                           std::exception_ptr error) {
  if (const AsrAdapterPtr local_adapter = local())
    co_return co_await local_adapter->transcribe_output(audio, lang);
  std::rethrow_exception(error);
}

}  // namespace zc_asr::routing
