#pragma once
// What the PulseAudioSystem's source files share: the id spaces, the server's device rows and the
// system's state behind the connection's lock.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "playback_stream.hpp"
#include "tap_stream.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"

namespace zc_capture_macos::pulse {

inline constexpr AudioObjectId kSinkBit = 0x80000000u;
inline constexpr AudioObjectId kProcessBase = 0x40000000u;
inline constexpr AudioObjectId kTapBase = 0x20000000u;
inline constexpr AudioObjectId kTapDeviceBase = 0x30000000u;

struct StreamRow {
  std::uint32_t client;
  std::int32_t pid;
  bool corked;
};

struct DeviceRow {
  std::uint32_t index;
  std::string name;
  std::string description;
  std::uint32_t channels;
  std::uint32_t rate;
  bool monitor;
  std::uint32_t module = PA_INVALID_INDEX;
  std::optional<std::string> bridge;  // "harkwell.bridge"
  std::int32_t owner_pid = 0;         // "harkwell.owner_pid"
};

inline std::optional<std::string> text_property(const pa_proplist* props, const char* key) {
  const char* text = props ? pa_proplist_gets(props, key) : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

inline std::int32_t int_property(const pa_proplist* props, const char* key) {
  const auto text = text_property(props, key);
  std::int32_t value = 0;
  if (!text) return 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : 0;
}

template <class Info>
inline std::optional<DeviceRow> device_row(const Info& info, bool monitor) {
  return DeviceRow{info.index,
                   info.name ? info.name : "",
                   info.description ? info.description : "",
                   info.sample_spec.channels,
                   info.sample_spec.rate,
                   monitor,
                   info.owner_module,
                   text_property(info.proplist, "harkwell.bridge"),
                   int_property(info.proplist, "harkwell.owner_pid")};
}

inline std::optional<DeviceRow> source_row(const pa_source_info& i) {
  return device_row(i, i.monitor_of_sink != PA_INVALID_INDEX);
}

inline void start_sources(pa_context* ctx,
                          ListQuery<pa_source_info, DeviceRow, decltype(&source_row)>& query) {
  query.start(ctx, [](pa_context* x, auto cb, void* u) {
    return pa_context_get_source_info_list(x, cb, u);
  });
}

inline std::vector<DeviceRow> sources(Connection& c, pa_context* ctx) {
  ListQuery<pa_source_info, DeviceRow, decltype(&source_row)> query(c, &source_row);
  start_sources(ctx, query);
  return query.rows();
}

inline std::optional<DeviceRow> sink_row(const pa_sink_info& i) {
  return device_row(i, false);
}

inline void start_sinks(pa_context* ctx,
                        ListQuery<pa_sink_info, DeviceRow, decltype(&sink_row)>& query) {
  query.start(ctx, [](pa_context* x, auto cb, void* u) {
    return pa_context_get_sink_info_list(x, cb, u);
  });
}

inline std::vector<DeviceRow> sinks(Connection& c, pa_context* ctx) {
  ListQuery<pa_sink_info, DeviceRow, decltype(&sink_row)> query(c, &sink_row);
  start_sinks(ctx, query);
  return query.rows();
}

// The sink or source that a device id names, or none.
inline std::optional<DeviceRow> find_device(Connection& c, pa_context* ctx, AudioObjectId id) {
  if (id == kNoObject) return std::nullopt;
  const bool sink = (id & kSinkBit) != 0;
  const std::uint32_t index = (id & ~kSinkBit) - 1;
  for (DeviceRow& row : sink ? sinks(c, ctx) : sources(c, ctx)) {
    if (row.index == index) return std::move(row);
  }
  return std::nullopt;
}

// The server's default source, asked for with the sources' list (one round trip for both).
struct DefaultSource {
  std::string name;
  std::vector<DeviceRow> sources;
};

inline DefaultSource default_source(Connection& c, pa_context* ctx) {
  struct State {
    Connection* c;
    std::string name;
  } state{&c, {}};
  ListQuery<pa_source_info, DeviceRow, decltype(&source_row)> listing(c, &source_row);
  pa_operation* info = pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* s = static_cast<State*>(u);
        if (info && info->default_source_name) s->name = info->default_source_name;
        s->c->signal();
      },
      &state);
  if (info != nullptr) start_sources(ctx, listing);
  c.wait(info);  // the listing, if sent, is cancelled when this throws
  return DefaultSource{std::move(state.name), listing.rows()};
}

// A name the server accepts for a sink: letters, digits, '.', '_' and '-'.
inline std::string sink_name_from(const std::string& name) {
  std::string out = name.empty() ? "Harkwell-tap" : name;
  for (char& ch : out) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!keep) ch = '-';
  }
  return out;
}

// A device's tap audio on its way into a sink: the public device's own null sink, or a main
// sub-device through the duplex IO proc. Its io() is the tap's IO callback, on the loop thread.
struct Relay {
  Relay(Connection& c, std::string sink, std::uint32_t channels, bool aux)
      : playback(c, std::move(sink), channels, aux),
        out(std::size_t(TapStream::kCycleFrames) * channels) {}
  static int io(std::span<const AudioBuffer> input, void* self) noexcept;

  PlaybackStream playback;
  DuplexIoProc duplex = nullptr;
  void* client = nullptr;
  std::vector<float> out;
};

// Issues a request whose answer is success or failure (`start` passes the callback and its user
// data to the libpulse call) and waits for the answer. With the lock held. Throws PlatformError
// with the server's error when the request failed.
template <typename Start>
void run_acknowledged(Connection& c, pa_context* ctx, Start start) {
  struct State {
    Connection* c;
    bool ok = false;
  } state{&c};
  c.wait(start(
      [](pa_context*, int success, void* u) {
        auto* s = static_cast<State*>(u);
        s->ok = success != 0;
        s->c->signal();
      },
      &state));
  if (!state.ok) throw error_from(pa_context_errno(ctx));
}

// Loads a module and answers its index; unloads one. With the lock held. Throw PlatformError.
std::uint32_t load_module(Connection& c, pa_context* ctx, const char* name,
                          const std::string& args);
void unload_module(Connection& c, pa_context* ctx, std::uint32_t index);

}  // namespace zc_capture_macos::pulse

namespace zc_capture_macos {

using pulse::Connection;
using pulse::error_from;
using pulse::kProcessBase;
using pulse::kTapBase;
using pulse::TapSinks;
using pulse::TapStream;

struct PulseAudioSystem::Impl {
  // Streams, modules and the state below the process ids: used with this connection's lock held.
  Connection connection;
  // Lists and lookups. Its lock is never held while `connection`'s is taken, nor the other way.
  Connection queries{Connection::Use::kQueries};

  // Process object ids, behind a lock of their own: listing processes never waits for the
  // streams' loop. Taken last.
  mutable std::mutex ids_mu;
  std::map<std::int32_t, AudioObjectId> object_of_pid;
  std::map<AudioObjectId, std::int32_t> pid_of_object;

  struct Tap {
    TapDescription description;
    std::unique_ptr<TapStream> stream;
  };
  TapSinks tap_sinks;  // outlives the taps
  std::map<AudioObjectId, Tap> taps;
  AudioObjectId next_tap = 1;

  struct Device {
    AudioObjectId tap = kNoObject;
    IoProc proc = nullptr;
    void* client = nullptr;
    DuplexIoProc duplex = nullptr;
    void* duplex_client = nullptr;
    std::string output_sink;  // the main sub-device's sink; empty: none
    std::uint32_t output_channels = 0;
    std::vector<std::uint32_t> modules;  // a public device's: remapped source, null sink
    std::unique_ptr<pulse::Relay> relay;
  };
  std::map<AudioObjectId, Device> devices;
  AudioObjectId next_device = 1;
  nlohmann::json routing = nlohmann::json::object();  // the Mic's 'zcrt'

  // Stops a device's IO, unloads its modules (when connected) and forgets it.
  void drop_device(std::map<AudioObjectId, Device>::iterator it) noexcept;

  AudioObjectId object_for(std::int32_t pid) {
    std::lock_guard lock(ids_mu);
    auto [it, added] = object_of_pid.emplace(pid, kNoObject);
    if (added) {
      it->second = kProcessBase + static_cast<AudioObjectId>(object_of_pid.size());
      pid_of_object[it->second] = pid;
    }
    return it->second;
  }

  std::set<std::int32_t> pids_of(const std::vector<AudioObjectId>& objects) const {
    std::lock_guard lock(ids_mu);
    std::set<std::int32_t> pids;
    for (AudioObjectId id : objects) {
      if (auto it = pid_of_object.find(id); it != pid_of_object.end()) pids.insert(it->second);
    }
    return pids;
  }

  Tap& tap(AudioObjectId id) {
    auto it = taps.find(id);
    if (it == taps.end()) throw error_from(PA_ERR_NOENTITY);
    return it->second;
  }
};

}  // namespace zc_capture_macos
