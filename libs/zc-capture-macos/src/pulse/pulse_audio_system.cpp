#include "zc_capture_macos/pulse_audio_system.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <set>

#include "connection.hpp"
#include "input_stream.hpp"
#include "tap_stream.hpp"

namespace zc_capture_macos {

using namespace pulse;

namespace {

constexpr AudioObjectId kSinkBit = 0x80000000u;
constexpr AudioObjectId kProcessBase = 0x40000000u;
constexpr AudioObjectId kTapBase = 0x20000000u;
constexpr AudioObjectId kTapDeviceBase = 0x30000000u;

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
};

template <class Info>
std::optional<DeviceRow> device_row(const Info& info, bool monitor) {
  return DeviceRow{info.index,
                   info.name ? info.name : "",
                   info.description ? info.description : "",
                   info.sample_spec.channels,
                   info.sample_spec.rate,
                   monitor};
}

std::vector<DeviceRow> sources(Connection& c, pa_context* ctx) {
  return query_list<pa_source_info, DeviceRow>(
      c, ctx,
      [](pa_context* x, auto cb, void* u) { return pa_context_get_source_info_list(x, cb, u); },
      [](const pa_source_info& i) { return device_row(i, i.monitor_of_sink != PA_INVALID_INDEX); });
}

std::vector<DeviceRow> sinks(Connection& c, pa_context* ctx) {
  return query_list<pa_sink_info, DeviceRow>(
      c, ctx,
      [](pa_context* x, auto cb, void* u) { return pa_context_get_sink_info_list(x, cb, u); },
      [](const pa_sink_info& i) { return device_row(i, false); });
}

// The sink or source that a device id names, or none.
std::optional<DeviceRow> find_device(Connection& c, pa_context* ctx, AudioObjectId id) {
  if (id == kNoObject) return std::nullopt;
  const bool sink = (id & kSinkBit) != 0;
  const std::uint32_t index = (id & ~kSinkBit) - 1;
  for (DeviceRow& row : sink ? sinks(c, ctx) : sources(c, ctx)) {
    if (row.index == index) return std::move(row);
  }
  return std::nullopt;
}

std::string default_source_name(Connection& c, pa_context* ctx) {
  struct State {
    Connection* c;
    std::string name;
  } state{&c, {}};
  c.wait(pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* s = static_cast<State*>(u);
        if (info && info->default_source_name) s->name = info->default_source_name;
        s->c->signal();
      },
      &state));
  return state.name;
}

// A name the server accepts for a sink: letters, digits, '.', '_' and '-'.
std::string sink_name_from(const std::string& name) {
  std::string out = name.empty() ? "Harkwell-tap" : name;
  for (char& ch : out) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!keep) ch = '-';
  }
  return out;
}

}  // namespace

struct PulseAudioSystem::Impl {
  Connection connection;
  std::map<std::int32_t, AudioObjectId> object_of_pid;
  std::map<AudioObjectId, std::int32_t> pid_of_object;

  struct Tap {
    TapDescription description;
    std::unique_ptr<TapStream> stream;
  };
  std::map<AudioObjectId, Tap> taps;
  AudioObjectId next_tap = 1;

  struct Device {
    AudioObjectId tap;
    IoProc proc = nullptr;
    void* client = nullptr;
  };
  std::map<AudioObjectId, Device> devices;
  AudioObjectId next_device = 1;

  AudioObjectId object_for(std::int32_t pid) {
    auto [it, added] = object_of_pid.emplace(pid, kNoObject);
    if (added) {
      it->second = kProcessBase + static_cast<AudioObjectId>(object_of_pid.size());
      pid_of_object[it->second] = pid;
    }
    return it->second;
  }

  std::set<std::int32_t> pids_of(const std::vector<AudioObjectId>& objects) const {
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

PulseAudioSystem::PulseAudioSystem() : impl_(std::make_unique<Impl>()) {}

PulseAudioSystem::~PulseAudioSystem() {
  {
    Connection::Lock lock(impl_->connection);
    impl_->taps.clear();
  }
}

std::vector<ProcessObjectInfo> PulseAudioSystem::process_objects() {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  pa_context* ctx = c.context();
  struct ClientRow {
    std::uint32_t index;
    std::int32_t pid;
    std::string name;
  };
  const auto clients = query_list<pa_client_info, ClientRow>(
      c, ctx, [](pa_context* x, auto cb, void* u) { return pa_context_get_client_info_list(x, cb, u); },
      [](const pa_client_info& i) -> std::optional<ClientRow> {
        return ClientRow{i.index, pid_property(i.proplist), i.name ? i.name : ""};
      });
  const auto outputs = query_list<pa_sink_input_info, StreamRow>(
      c, ctx,
      [](pa_context* x, auto cb, void* u) { return pa_context_get_sink_input_info_list(x, cb, u); },
      [](const pa_sink_input_info& i) -> std::optional<StreamRow> {
        return StreamRow{i.client, pid_property(i.proplist), i.corked != 0};
      });
  const auto inputs = query_list<pa_source_output_info, StreamRow>(
      c, ctx,
      [](pa_context* x, auto cb, void* u) { return pa_context_get_source_output_info_list(x, cb, u); },
      [](const pa_source_output_info& i) -> std::optional<StreamRow> {
        return StreamRow{i.client, pid_property(i.proplist), i.corked != 0};
      });

  std::map<std::int32_t, ProcessObjectInfo> by_pid;
  std::map<std::uint32_t, std::int32_t> pid_of_client;
  for (const ClientRow& client : clients) {
    if (client.pid <= 0) continue;
    pid_of_client[client.index] = client.pid;
    ProcessObjectInfo& p = by_pid[client.pid];
    if (p.name.empty()) p.name = client.name;
  }
  const auto add = [&](const StreamRow& s, bool output) {
    std::int32_t pid = s.pid;
    if (pid <= 0) {
      auto it = pid_of_client.find(s.client);
      if (it == pid_of_client.end()) return;  // a stream of the server's own modules
      pid = it->second;
    }
    ProcessObjectInfo& p = by_pid[pid];
    if (!s.corked) (output ? p.running_output : p.running_input) = true;
  };
  for (const StreamRow& s : outputs) add(s, true);
  for (const StreamRow& s : inputs) add(s, false);

  std::vector<ProcessObjectInfo> objects;
  for (auto& [pid, p] : by_pid) {
    p.pid = pid;
    p.id = impl_->object_for(pid);
    objects.push_back(std::move(p));
  }
  return objects;
}

AudioObjectId PulseAudioSystem::create_tap(const TapDescription& description) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  c.context();  // a tap needs the server now
  const auto pids = impl_->pids_of(description.processes);
  if (pids.empty()) throw error_from(PA_ERR_NOENTITY);
  const AudioObjectId id = kTapBase + impl_->next_tap++;
  const std::string sink = fmt::format("{}.{}.{}", sink_name_from(description.name), ::getpid(),
                                       id & ~kTapBase);
  auto stream = std::make_unique<TapStream>(c, sink, description.stereo ? 2 : 1);
  stream->set_pids(pids);
  stream->set_muted(description.muted);
  impl_->taps.emplace(id, Impl::Tap{description, std::move(stream)});
  return id;
}

StreamFormat PulseAudioSystem::tap_format(AudioObjectId tap) {
  Connection::Lock lock(impl_->connection);
  const Impl::Tap& t = impl_->tap(tap);
  return StreamFormat{TapStream::kRate, true, 32, t.stream->channels()};
}

std::string PulseAudioSystem::tap_uid(AudioObjectId tap) {
  Connection::Lock lock(impl_->connection);
  impl_->tap(tap);
  return fmt::format("harkwell-tap-{}-{}", ::getpid(), tap & ~kTapBase);
}

TapDescription PulseAudioSystem::tap_description(AudioObjectId tap) {
  Connection::Lock lock(impl_->connection);
  return impl_->tap(tap).description;
}

void PulseAudioSystem::set_tap_description(AudioObjectId tap, const TapDescription& description) {
  Connection::Lock lock(impl_->connection);
  Impl::Tap& t = impl_->tap(tap);
  if (description.stereo != t.description.stereo) throw error_from(PA_ERR_NOTSUPPORTED);
  t.stream->set_pids(impl_->pids_of(description.processes));
  t.stream->set_muted(description.muted);
  const std::string name = t.description.name;
  t.description = description;
  t.description.name = name;
}

void PulseAudioSystem::destroy_tap(AudioObjectId tap) noexcept {
  Connection::Lock lock(impl_->connection);
  impl_->taps.erase(tap);
}

AudioObjectId PulseAudioSystem::create_tap_device(const TapDeviceDescription& description) {
  Connection::Lock lock(impl_->connection);
  for (const auto& [id, tap] : impl_->taps) {
    if (fmt::format("harkwell-tap-{}-{}", ::getpid(), id & ~kTapBase) == description.tap_uid) {
      const AudioObjectId device = kTapDeviceBase + impl_->next_device++;
      impl_->devices.emplace(device, Impl::Device{id});
      return device;
    }
  }
  throw error_from(PA_ERR_NOENTITY);
}

IoProcId PulseAudioSystem::create_io_proc(AudioObjectId device, IoProc proc, void* client) {
  Connection::Lock lock(impl_->connection);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end()) throw error_from(PA_ERR_NOENTITY);
  it->second.proc = proc;
  it->second.client = client;
  return 1;
}

void PulseAudioSystem::start_device(AudioObjectId device, IoProcId) {
  Connection::Lock lock(impl_->connection);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end() || it->second.proc == nullptr) throw error_from(PA_ERR_NOENTITY);
  TapStream& stream = *impl_->tap(it->second.tap).stream;
  if (!stream.running()) stream.start(it->second.proc, it->second.client);
}

void PulseAudioSystem::stop_device(AudioObjectId device, IoProcId) noexcept {
  Connection::Lock lock(impl_->connection);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end()) return;
  if (auto tap = impl_->taps.find(it->second.tap); tap != impl_->taps.end()) tap->second.stream->stop();
}

void PulseAudioSystem::destroy_tap_device(AudioObjectId device) noexcept {
  stop_device(device, 1);
  Connection::Lock lock(impl_->connection);
  impl_->devices.erase(device);
}

std::vector<DeviceInfo> PulseAudioSystem::devices() {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  pa_context* ctx = c.context();
  std::vector<DeviceInfo> out;
  for (const DeviceRow& s : sources(c, ctx)) {
    if (s.monitor) continue;
    out.push_back(DeviceInfo{s.index + 1, s.description, s.name, s.channels, 0});
  }
  for (const DeviceRow& s : sinks(c, ctx)) {
    out.push_back(DeviceInfo{(s.index + 1) | kSinkBit, s.description, s.name, 0, s.channels});
  }
  return out;
}

std::optional<AudioObjectId> PulseAudioSystem::default_input_device() {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  try {
    pa_context* ctx = c.context();
    const std::string name = default_source_name(c, ctx);
    for (const DeviceRow& s : sources(c, ctx)) {
      if (s.name == name) return s.index + 1;
    }
  } catch (const PlatformError&) {
  }
  return std::nullopt;
}

void PulseAudioSystem::set_default_input_device(AudioObjectId device) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  pa_context* ctx = c.context();
  if (device & kSinkBit) throw error_from(PA_ERR_NOTSUPPORTED);
  const auto row = find_device(c, ctx, device);
  if (!row) throw error_from(PA_ERR_NOENTITY);
  struct State {
    Connection* c;
    bool ok = false;
  } state{&c};
  c.wait(pa_context_set_default_source(
      ctx, row->name.c_str(),
      [](pa_context*, int success, void* u) {
        auto* s = static_cast<State*>(u);
        s->ok = success != 0;
        s->c->signal();
      },
      &state));
  if (!state.ok) throw error_from(pa_context_errno(ctx));
}

std::optional<AudioObjectId> PulseAudioSystem::device_by_uid(std::string_view uid) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  pa_context* ctx = nullptr;
  try {
    ctx = c.context();
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  for (const DeviceRow& s : sources(c, ctx)) {
    if (s.name == uid) return s.index + 1;
  }
  for (const DeviceRow& s : sinks(c, ctx)) {
    if (s.name == uid) return (s.index + 1) | kSinkBit;
  }
  return std::nullopt;
}

bool PulseAudioSystem::device_alive(AudioObjectId device) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  return find_device(c, c.context(), device).has_value();
}

std::unique_ptr<InputUnit> PulseAudioSystem::open_input(AudioObjectId device) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  const auto row = (device & kSinkBit) ? std::nullopt : find_device(c, c.context(), device);
  if (!row) throw error_from(PA_ERR_NOENTITY);
  return std::make_unique<InputStream>(c, row->name,
                                       StreamFormat{static_cast<double>(row->rate), true, 32,
                                                    row->channels});
}

}  // namespace zc_capture_macos
