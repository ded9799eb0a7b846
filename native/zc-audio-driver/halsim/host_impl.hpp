#pragma once
// The state behind halsim::Host, shared by its loading, property and IO parts.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "halsim/host.hpp"
#include "log_capture.hpp"
#include "pacer.hpp"

namespace halsim {

// An IO thread and what it needs; the buffers are made before the thread starts.
struct DeviceRunner {
  std::thread thread;
  std::atomic<bool> stop{false};
  detail::Pacer::Waiter waiter;
  std::uint32_t frames = 0;
  FeedSource source;
  MicSink sink;
};

struct Host::Impl {
  struct Table {
    hal::HostInterface iface;
    Impl* self;
  };

  explicit Impl(bool manual_clock) : pacer(manual_clock) {}

  void* handle = nullptr;
  Table table{};
  detail::Pacer pacer;
  detail::LogCapture log;

  mutable std::mutex mu;
  std::vector<Notification> notifications;
  std::vector<std::pair<hal::ObjectId, Client>> clients;  // in the order they were added

  std::unique_ptr<DeviceRunner> feed;
  std::unique_ptr<DeviceRunner> mic;
};

// The most Mic clients one cycle serves.
constexpr std::size_t kMaxMicClients = 256;

void run_device(Host::Impl& impl, hal::DriverRef driver, DeviceRunner& runner, bool mic);

}  // namespace halsim
