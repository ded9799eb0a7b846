#pragma once
// A simulated audio server that hosts the driver plug-in: it loads a bundle, creates and
// initialises the driver through its factory, registers clients, reads and writes properties,
// records the driver's notifications and log lines, and drives IO on two threads (Feed and Mic)
// from the driver's zero time stamps, with output times ahead of input times.
//
// The clock is either the system's (CLOCK_MONOTONIC, the driver's own) or a manual one: time then
// stands still until advance(), which runs every IO cycle that falls due, in time order, before it
// returns. One Host per process at a time (the plug-in's state is the loaded object's). A Host is
// used from one thread, apart from the IO callbacks, which run on its IO threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf.hpp"
#include "hal/interface.hpp"
#include "halsim/bundle.hpp"

namespace halsim {

enum class ClockMode { kSystem, kManual };

struct Client {
  std::uint32_t id = 0;
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
};

// One entry of the Mic's client list.
struct ListedClient {
  std::int32_t client = 0;
  std::int32_t pid = 0;
  std::int32_t pair = 0;
  std::string bundle_id;
  friend bool operator==(const ListedClient&, const ListedClient&) = default;
};

struct Notification {
  hal::ObjectId object = 0;
  std::vector<hal::PropertyAddress> addresses;
};

// Fills `frames` frames of 18 interleaved channels for the Feed, starting at sample time `first`.
using FeedSource = std::function<void(std::int64_t first, float* frames18, std::uint32_t frames)>;
// Receives what Mic client `client_id` hears: `frames` stereo frames from sample time `first`.
using MicSink = std::function<void(std::uint32_t client_id, std::int64_t first, const float* stereo,
                                   std::uint32_t frames)>;

class Host {
 public:
  // Loads the bundle, calls its factory with the plug-in type, queries the driver interface and
  // initialises the driver. Throws zc_core::Error when any step fails or another Host is alive.
  static std::unique_ptr<Host> load(const std::filesystem::path& bundle,
                                    ClockMode clock = ClockMode::kSystem);
  // Stops IO, removes the clients it added, releases the driver and unloads the object.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  hal::DriverRef driver() const { return driver_; }
  const hal::DriverInterface& ops() const { return **driver_; }
  const BundleInfo& bundle() const { return bundle_; }

  // Property access through the driver table.
  hal::Status get(hal::ObjectId object, const hal::PropertyAddress& address, std::uint32_t size,
                  void* data, std::uint32_t* out_size, std::uint32_t qualifier_size = 0,
                  const void* qualifier = nullptr) const;
  hal::Status set(hal::ObjectId object, const hal::PropertyAddress& address, std::uint32_t size,
                  const void* data) const;
  // Writes the Mic's routing dictionary.
  hal::Status set_routing(cf::DictionaryRef routing) const;
  // Reads the Mic's routing dictionary and its client list; throw zc_core::Error on a failure.
  cf::Ref<cf::Dictionary> routing() const;
  std::vector<ListedClient> clients() const;

  // Registers or removes a client of a device, as a process opening or closing it would. Clients
  // of the Mic take part in its IO cycles while it runs.
  void add_client(hal::ObjectId device, const Client& client);
  void remove_client(hal::ObjectId device, std::uint32_t client_id);

  std::vector<Notification> notifications() const;
  // The first 4096 log lines, and how many lines there were in all.
  std::vector<std::string> log_lines() const;
  std::uint64_t log_count() const;

  // Host time in ticks (nanoseconds).
  std::uint64_t now() const;
  // Manual clock only: moves time on by `ticks`, running every IO cycle that falls due.
  void advance(std::uint64_t ticks);
  void advance_frames(double frames);

  // Starts the Feed's IO thread with IO buffers of `frames` frames; `source` fills each cycle.
  void start_feed(std::uint32_t frames, FeedSource source);
  void stop_feed();
  // Starts the Mic's IO thread; every Mic client is served each cycle and heard through `sink`.
  void start_mic(std::uint32_t frames, MicSink sink);
  void stop_mic();

  struct Impl;

 private:
  Host() = default;
  cf::Ref<cf::Object> copy_mic_value(std::uint32_t selector) const;

  std::unique_ptr<Impl> impl_;
  BundleInfo bundle_;
  hal::DriverRef driver_ = nullptr;
};

}  // namespace halsim
