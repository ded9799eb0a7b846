// The PulseAudioSystem's tap devices (private, public and those with a main sub-device), their
// removal by a later run, the taps' and processes' listings and the Mic's custom properties.
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "module_args.hpp"
#include "system_impl.hpp"
#include "zc_audio_driver/devices.hpp"

namespace zc_capture_macos {

using namespace pulse;

namespace pulse {

// Turns a tap's captured sound into something other programs can use: a null sink with a remapped
// source on top for a public device, or a pairing with an existing sink for one with a main
// sub-device. Sound goes from the tap's stream into a Relay and from there into a playback stream.
// Device and routing state is used under the main connection's lock, while the recording and
// property lookups ask the server through the separate queries connection, and the two locks are
// not held together. Modules carry their owner's process id, so a later run can tell an abandoned
// bridge from a live one.
int Relay::io(std::span<const AudioBuffer> input, void* self) noexcept {
  auto* relay = static_cast<Relay*>(self);
  const std::uint32_t channels = relay->playback.channels();
  if (relay->duplex == nullptr) {
    // A buffer with another channel count is dropped, because the playback stream would read its
    // interleaved samples out of step.
    if (input.empty() || input[0].channels != channels || input[0].data == nullptr) return 0;
    // Samples are 4-byte floats, so 3840 bytes of stereo make 3840 / 4 / 2 = 480 frames.
    relay->playback.write(static_cast<const float*>(input[0].data),
                          input[0].byte_size / 4 / channels);
    return 0;
  }
  // `out` holds one cycle, so the frame count may not exceed it. A shorter input shortens the
  // output to match, which keeps both sides in step; without input the proc is asked for a full
  // cycle.
  std::uint32_t frames = TapStream::kCycleFrames;
  if (!input.empty() && input[0].channels > 0) {
    frames = std::min(frames, input[0].byte_size / 4 / input[0].channels);
  }
  const OutputBuffer out{channels, frames * channels * 4, relay->out.data()};
  // The proc has to fill each frame it is given: the buffer is not cleared between calls and is
  // written to the sink right after.
  relay->duplex(input, std::span<const OutputBuffer>(&out, 1), relay->client);
  relay->playback.write(relay->out.data(), frames);
  return 0;
}

// The callback writes into `state` on this stack frame, so the wait has to finish before the
// function returns. The index starts out invalid, which makes a load that yields no index end in
// the server's error.
std::uint32_t load_module(Connection& c, pa_context* ctx, const char* name,
                          const std::string& args) {
  struct State {
    Connection* c;
    std::uint32_t index = PA_INVALID_INDEX;
  } state{&c};
  c.wait(pa_context_load_module(
      ctx, name, args.c_str(),
      [](pa_context*, std::uint32_t index, void* u) {
        auto* s = static_cast<State*>(u);
        s->index = index;
        s->c->signal();
      },
      &state));
  if (state.index == PA_INVALID_INDEX) throw error_from(pa_context_errno(ctx));
  return state.index;
}

void unload_module(Connection& c, pa_context* ctx, std::uint32_t index) {
  run_acknowledged(c, ctx, [&](pa_context_success_cb_t done, void* u) {
    return pa_context_unload_module(ctx, index, done, u);
  });
}

}  // namespace pulse

namespace {

// Signal 0 delivers nothing and just probes the pid. An error other than ESRCH, such as EPERM for
// another user's process, still means that it exists. A pid of 0 (property absent or unreadable)
// and our own pid both answer false.
bool alive_elsewhere(std::int32_t pid) {
  return pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH);
}

}  // namespace

void PulseAudioSystem::Impl::drop_device(std::map<AudioObjectId, Device>::iterator it) noexcept {
  // The stream goes first: its callback holds a raw pointer to the relay, which is destroyed with
  // the device at the erase below.
  if (auto tap = taps.find(it->second.tap); tap != taps.end()) tap->second.stream->stop();
  if (pa_context* ctx = connection.ready_context()) {
    for (std::uint32_t module : it->second.modules) {
      try {
        unload_module(connection, ctx, module);
      } catch (const PlatformError&) {
        // Already gone with its master, or the server went away: nothing is left to remove.
      }
    }
  }
  devices.erase(it);
}

AudioObjectId PulseAudioSystem::create_tap_device(const TapDeviceDescription& description) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  AudioObjectId tap = kNoObject;
  for (const auto& [id, t] : impl_->taps) {
    // Rebuilds each tap's uid to find the one meant: in process 4321, tap id 0x20000003 gives
    // "harkwell-tap-4321-3". The pid in it keeps another process's uid from matching.
    if (fmt::format("harkwell-tap-{}-{}", ::getpid(), id & ~kTapBase) == description.tap_uid)
      tap = id;
  }
  if (tap == kNoObject) throw error_from(PA_ERR_NOENTITY);
  Impl::Device device;
  device.tap = tap;

  if (!description.main_subdevice.empty()) {
    pa_context* ctx = c.context();
    for (const DeviceRow& row : sinks(c, ctx)) {
      if (row.name == description.main_subdevice) {
        // The sink already exists, so its name and channel count are noted and no module is
        // loaded.
        device.output_sink = row.name;
        device.output_channels = row.channels;
      }
    }
    if (device.output_sink.empty()) throw error_from(PA_ERR_NOENTITY);
  } else if (!description.is_private) {
    pa_context* ctx = c.context();
    const std::string sink = description.uid + ".sink";
    // Both modules get these marks. destroy_public_device reads them back from the server to
    // recognise a bridge and to check whether its owner still runs.
    const Properties owner{{"harkwell.bridge", description.uid},
                           {"harkwell.owner_pid", std::to_string(::getpid())}};
    Properties sink_props{{"device.description", "Harkwell bridge " + description.uid}};
    sink_props.insert(sink_props.end(), owner.begin(), owner.end());
    Properties source_props{{"device.description", description.name}};
    source_props.insert(source_props.end(), owner.begin(), owner.end());
    const std::uint32_t null_sink =
        load_module(c, ctx, "module-null-sink",
                    module_arg("sink_name", sink) + " rate=48000 channels=2 format=float32le " +
                        properties_arg("sink_properties", sink_props, c.pipewire()));
    try {
      const std::uint32_t source = load_module(
          c, ctx, "module-remap-source",
          module_arg("source_name", description.uid) + " " +
              module_arg("master", sink + ".monitor") +
              " master_channel_map=front-left,front-right channel_map=front-left,front-right " +
              properties_arg("source_properties", source_props, c.pipewire()));
      // The source comes before the sink whose monitor it reads, and drop_device unloads them in
      // this order.
      device.modules = {source, null_sink};
    } catch (const PlatformError&) {
      // Without its source the null sink is of no use, so it is removed again. A failure here is
      // swallowed so that the caller gets the error of the source's load.
      try {
        unload_module(c, ctx, null_sink);
      } catch (const PlatformError&) {
      }
      throw;
    }
    // PulseAudio lists the source when it answers the load. PipeWire's server makes its node a
    // moment later: wait (at most two seconds) until it is listed, so that a device reported
    // live can be found by whoever looks next.
    if (c.pipewire()) {
      c.pause_until(
          [&] {
            const auto rows = sources(c, ctx);
            return std::any_of(rows.begin(), rows.end(),
                               [&](const DeviceRow& row) { return row.name == description.uid; });
          },
          std::chrono::seconds(2));
    }
    TapStream& stream = *impl_->tap(tap).stream;
    // Held by pointer, so the address given to the stream stays valid when the device is moved
    // into the map.
    device.relay = std::make_unique<Relay>(c, sink, stream.channels(), false);
    if (!stream.running()) stream.start(&Relay::io, device.relay.get());
  }
  const AudioObjectId id = kTapDeviceBase + impl_->next_device++;
  impl_->devices.emplace(id, std::move(device));
  return id;
}

// Records the proc for a device that has a main sub-device and starts nothing. A device has room
// for one proc, so a second call replaces the first and the id is the constant 1.
IoProcId PulseAudioSystem::create_duplex_io_proc(AudioObjectId device, DuplexIoProc proc,
                                                 void* client) {
  Connection::Lock lock(impl_->connection);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end() || it->second.output_sink.empty()) {
    throw error_from(PA_ERR_NOENTITY);
  }
  it->second.duplex = proc;
  it->second.duplex_client = client;
  return 1;
}

// Takes the id of a server source or sink, not one from create_tap_device. Anything without the
// bridge mark or a module, or whose owner is another running process, is left alone and answers
// false, as does a server error.
bool PulseAudioSystem::destroy_public_device(AudioObjectId device) noexcept {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  try {
    pa_context* ctx = c.context();
    const auto row = find_device(c, ctx, device);
    if (!row || !row->bridge || row->module == PA_INVALID_INDEX) return false;
    if (alive_elsewhere(row->owner_pid)) return false;
    // A bridge of our own is dropped as a whole, with its relay and both modules.
    for (auto it = impl_->devices.begin(); it != impl_->devices.end(); ++it) {
      if (std::find(it->second.modules.begin(), it->second.modules.end(), row->module) !=
          it->second.modules.end()) {
        impl_->drop_device(it);
        return true;
      }
    }
    // Left by a process that is gone: the module behind this row is unloaded, as there is no local
    // state to clear.
    unload_module(c, ctx, row->module);
    return true;
  } catch (const PlatformError&) {
    return false;
  }
}

std::vector<AudioSystem::TapEntry> PulseAudioSystem::tap_list() {
  Connection::Lock lock(impl_->connection);
  std::vector<TapEntry> out;
  for (const auto& [id, tap] : impl_->taps) out.push_back(TapEntry{id, tap.description.name});
  return out;
}

namespace {

struct RecordRow {
  std::uint32_t index;
  std::uint32_t source;
  std::uint32_t client;
  std::int32_t pid;
  std::string app;  // application.id, else the binary's name
};

std::optional<RecordRow> record_row(const pa_source_output_info& i) {
  std::string app = text_property(i.proplist, PA_PROP_APPLICATION_ID).value_or("");
  // An application id that is present but empty also falls back to the binary's name.
  if (app.empty()) app = text_property(i.proplist, PA_PROP_APPLICATION_PROCESS_BINARY).value_or("");
  return RecordRow{i.index, i.source, i.client, pid_property(i.proplist), std::move(app)};
}

struct ClientPid {
  std::uint32_t index;
  std::int32_t pid;
};

std::optional<ClientPid> client_pid(const pa_client_info& i) {
  return ClientPid{i.index, pid_property(i.proplist)};
}

// The recording streams with their process ids (from the client when the stream has none): two
// lists asked for together, which may share their round trip with other queries in flight.
class RecordStreams {
 public:
  // Both requests are sent before either answer is awaited in rows().
  RecordStreams(Connection& c, pa_context* ctx) : streams_(c, &record_row), clients_(c, &client_pid) {
    streams_.start(ctx, [](pa_context* x, auto cb, void* u) {
      return pa_context_get_source_output_info_list(x, cb, u);
    });
    clients_.start(ctx, [](pa_context* x, auto cb, void* u) {
      return pa_context_get_client_info_list(x, cb, u);
    });
  }
  std::vector<RecordRow> rows() {
    auto rows = streams_.rows();
    const auto clients = clients_.rows();
    for (RecordRow& row : rows) {
      // A pid reported by the stream itself wins over its client's.
      if (row.pid > 0) continue;
      for (const ClientPid& client : clients) {
        if (client.index == row.client) row.pid = client.pid;
      }
    }
    return rows;
  }

 private:
  ListQuery<pa_source_output_info, RecordRow, decltype(&record_row)> streams_;
  ListQuery<pa_client_info, ClientPid, decltype(&client_pid)> clients_;
};

}  // namespace

std::vector<AudioObjectId> PulseAudioSystem::process_input_devices(AudioObjectId process) {
  std::int32_t pid = 0;
  {
    std::lock_guard lock(impl_->ids_mu);
    const auto it = impl_->pid_of_object.find(process);
    if (it == impl_->pid_of_object.end()) throw error_from(PA_ERR_NOENTITY);
    pid = it->second;
  }
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  RecordStreams streams(c, c.context());
  std::vector<AudioObjectId> out;
  for (const RecordRow& row : streams.rows()) {
    const AudioObjectId device = row.source + 1;
    if (row.pid == pid && std::find(out.begin(), out.end(), device) == out.end()) {
      out.push_back(device);
    }
  }
  return out;
}

nlohmann::json PulseAudioSystem::device_property(AudioObjectId device, std::uint32_t selector) {
  if (device & kSinkBit) throw error_from(PA_ERR_NOENTITY);
  const bool client_list = selector == zc_audio_driver::kPropClientList;
  std::optional<DeviceRow> row;
  std::vector<RecordRow> streams;
  {
    Connection& c = impl_->queries;
    Connection::Lock lock(c);
    pa_context* ctx = c.context();
    // The device and, when asked for, its streams in one round trip.
    ListQuery<pa_source_info, DeviceRow, decltype(&source_row)> sources_query(c, &source_row);
    start_sources(ctx, sources_query);
    std::optional<RecordStreams> record;
    if (client_list) record.emplace(c, ctx);
    for (DeviceRow& r : sources_query.rows()) {
      if (r.index + 1 == device) row = std::move(r);
    }
    if (record) streams = record->rows();
  }
  if (!row || row->name != zc_audio_driver::kMicUid) throw error_from(PA_ERR_NOENTITY);
  if (selector == zc_audio_driver::kPropRouting) {
    Connection::Lock lock(impl_->connection);
    return impl_->routing;
  }
  if (!client_list) throw error_from(PA_ERR_NOTSUPPORTED);
  nlohmann::json list = nlohmann::json::array();
  for (const RecordRow& stream : streams) {
    if (stream.source != row->index) continue;
    list.push_back(
        {{"client", stream.index}, {"pid", stream.pid}, {"pair", 0}, {"bundle_id", stream.app}});
  }
  return list;
}

void PulseAudioSystem::set_device_property(AudioObjectId device, std::uint32_t selector,
                                           const nlohmann::json& value) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  const auto row = (device & kSinkBit) ? std::nullopt : find_device(c, c.context(), device);
  if (!row || row->name != zc_audio_driver::kMicUid) throw error_from(PA_ERR_NOENTITY);
  if (selector != zc_audio_driver::kPropRouting || !value.is_object()) {
    throw error_from(PA_ERR_NOTSUPPORTED);
  }
  impl_->routing = value;
}

}  // namespace zc_capture_macos
