#include "crash_reporter.hpp"

#include <chrono>
#include <ctime>
#include <random>

#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_net/http_client.hpp"

namespace harkwell_desktop::telemetry {

namespace {

constexpr std::size_t kMaxHeld = 32;
constexpr auto kSendTimeout = std::chrono::seconds(6);

std::string event_id() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < id.size(); i += 16) {
    std::uint64_t bits = gen();
    for (std::size_t j = 0; j < 16; ++j, bits >>= 4) id[i + j] = kHex[bits & 0xF];
  }
  return id;
}

std::mutex g_current_mu;
std::shared_ptr<CrashReporter> g_current;

}  // namespace

std::shared_ptr<CrashReporter> current_reporter() {
  std::lock_guard lock(g_current_mu);
  return g_current;
}

void set_current_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(g_current_mu);
  g_current = std::move(reporter);
}

CrashReporter::CrashReporter(Dsn dsn, std::string release, std::string environment)
    : dsn_(std::move(dsn)),
      release_(std::move(release)),
      environment_(std::move(environment)),
      auth_(dsn_.auth_header(release_)),
      io_(std::make_unique<boost::asio::io_context>()) {
  work_.emplace(io_->get_executor());
  client_ = zc_net::HttpClient::create(io_->get_executor());
  thread_ = std::thread([io = io_.get()] {
    ::pthread_setname_np(::pthread_self(), "zc-crash-report");
    io->run();
  });
}

CrashReporter::~CrashReporter() {
  const bool drained = flush(std::chrono::seconds(2));
  client_.reset();
  work_.reset();
  io_->stop();
  thread_.join();
  // Requests still in flight hold the client, which must not outlive its context: the process is
  // ending, so the context is left to it.
  if (!drained) (void)io_.release();
}

void CrashReporter::capture(nlohmann::json report, std::optional<std::filesystem::path> pending) {
  if (!report.is_object()) return;
  report["event_id"] = event_id();
  if (!report.contains("timestamp"))
    report["timestamp"] = static_cast<std::int64_t>(std::time(nullptr));
  report["platform"] = "native";
  if (!report.contains("release")) report["release"] = release_;
  if (!report.contains("environment")) report["environment"] = environment_;
  if (!report.contains("level")) report["level"] = "error";
  Held held{std::move(report), std::move(pending)};
  {
    std::lock_guard lock(mu_);
    if (!diagnostics_settled()) {
      if (held_.size() < kMaxHeld) held_.push_back(std::move(held));
      return;
    }
  }
  dispatch(std::move(held));
}

void CrashReporter::settle(bool enabled) {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& h : held) {
    if (enabled) {
      dispatch(std::move(h));
    } else if (h.pending_file) {
      std::error_code ec;
      std::filesystem::remove(*h.pending_file, ec);
    }
  }
}

void CrashReporter::dispatch(Held held) {
  if (held.pending_file) {
    // Sent or dropped now, never again: a report that fails on the wire is not retried.
    std::error_code ec;
    std::filesystem::remove(*held.pending_file, ec);
  }
  auto report = before_send(std::move(held.report));
  if (!report) return;
  const std::string payload = zc_core::json::dump_compact(*report);
  nlohmann::json header = {{"event_id", (*report)["event_id"]}};
  nlohmann::json item = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string body = zc_core::json::dump_compact(header) + "\n" +
                     zc_core::json::dump_compact(item) + "\n" + payload + "\n";

  zc_net::Request request{
      "POST",
      dsn_.envelope_url(),
      {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}},
      std::move(body)};
  zc_net::RequestOptions options;
  options.connect_timeout = kSendTimeout;
  options.total_timeout = kSendTimeout;
  options.follow_redirects = false;
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  client_->async_send(std::move(request), std::move(options),
                      [this](std::exception_ptr, zc_net::Response) {
                        std::lock_guard lock(mu_);
                        if (--in_flight_ == 0) idle_.notify_all();
                      });
}

bool CrashReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

}  // namespace harkwell_desktop::telemetry
