#pragma once
// LogCapture: keeps every log line of every library logger while it lives (at trace level), so a
// test can look for the lines a failure must leave. Thread-safe.
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zc_runtime/log.hpp"

namespace zc_test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    zc_runtime::set_log_levels("trace");
    zc_runtime::add_log_sink(sink_);
  }
  ~LogCapture() { zc_runtime::remove_log_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Every line, joined.
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }
  // Lines that contain `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      lines_.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace zc_test
