#pragma once
// CrashReporter: this run's client of the crash-report service. It fills in each report's common
// fields, holds reports until the diagnostics switch is settled, passes them through the
// before-send hook and POSTs each as one envelope from a sending thread of its own. Thread-safe.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/telemetry/reports.hpp"

namespace zc_net {
class HttpClient;
}

namespace harkwell_desktop::telemetry {

class CrashReporter {
 public:
  CrashReporter(Dsn dsn, std::string release, std::string environment);
  ~CrashReporter();  // flushes (at most 2 s) and stops the sending thread
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  const std::string& release() const { return release_; }
  const std::string& environment() const { return environment_; }

  // Completes `report` (event id, time, platform, release, environment, level "error" unless it
  // has one) and sends it, or holds it while the diagnostics switch is not settled. The pending
  // file, when given, is removed once the report has been sent or dropped.
  void capture(nlohmann::json report, std::optional<std::filesystem::path> pending_file = {});
  // Sends (enabled) or drops the held reports; later captures go straight through the hook.
  void settle(bool enabled);
  // Waits until no report is in flight or `timeout` passed; true when none is left.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Held {
    nlohmann::json report;
    std::optional<std::filesystem::path> pending_file;
  };
  void dispatch(Held held);

  Dsn dsn_;
  std::string release_;
  std::string environment_;
  std::string auth_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<zc_net::HttpClient> client_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<Held> held_;
  std::size_t in_flight_ = 0;
};

// The reporter of this run, or null.
std::shared_ptr<CrashReporter> current_reporter();
void set_current_reporter(std::shared_ptr<CrashReporter> reporter);

}  // namespace harkwell_desktop::telemetry
