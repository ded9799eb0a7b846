/*
 * Offers processes, taps, tap devices and microphones on top of the sound server. Two connections
 * share the work: impl_->connection carries the taps and recordings, and its lock guards the maps
 * of taps and devices, while impl_->queries answers the lookups. A tap device runs in steps:
 * create_tap makes the stream, create_io_proc stores a callback on a device, and start_device
 * connects the two, unless the device has a duplex callback, which goes through a relay. Sources
 * and sinks get their ids from the server's indexes, so lookups ask the server again and keep no
 * table here.
 */
#include "zc_capture_macos/pulse_audio_system.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "input_stream.hpp"
#include "system_impl.hpp"

namespace zc_capture_macos {

using namespace pulse;

PulseAudioSystem::PulseAudioSystem() : impl_(std::make_unique<Impl>()) {}

PulseAudioSystem::~PulseAudioSystem() {
  {
    // Devices go before taps: a device refers to its tap by id, and a running tap stream may hold
    // a pointer to the device's relay.
    Connection::Lock lock(impl_->connection);
    while (!impl_->devices.empty()) impl_->drop_device(impl_->devices.begin());
    impl_->taps.clear();
  }
}

// Merges the server's clients and streams by process id, so a process with several clients or
// streams becomes one object. The lock covers only the queries; their rows are copied out and
// merged afterwards without it.
std::vector<ProcessObjectInfo> PulseAudioSystem::process_objects() {
  struct ClientRow {
    std::uint32_t index;
    std::int32_t pid;
    std::string name;
  };
  std::vector<ClientRow> clients;
  std::vector<StreamRow> outputs, inputs;
  {
    Connection& c = impl_->queries;
    Connection::Lock lock(c);
    pa_context* ctx = c.context();
    // The three lists are asked for together: one round trip instead of three.
    const auto client_row = [](const pa_client_info& i) -> std::optional<ClientRow> {
      return ClientRow{i.index, pid_property(i.proplist), i.name ? i.name : ""};
    };
    const auto output_row = [](const pa_sink_input_info& i) -> std::optional<StreamRow> {
      return StreamRow{i.client, pid_property(i.proplist), i.corked != 0};
    };
    const auto input_row = [](const pa_source_output_info& i) -> std::optional<StreamRow> {
      return StreamRow{i.client, pid_property(i.proplist), i.corked != 0};
    };
    ListQuery<pa_client_info, ClientRow, decltype(client_row)> client_query(c, client_row);
    ListQuery<pa_sink_input_info, StreamRow, decltype(output_row)> output_query(c, output_row);
    ListQuery<pa_source_output_info, StreamRow, decltype(input_row)> input_query(c, input_row);
    client_query.start(ctx, [](pa_context* x, auto cb, void* u) {
      return pa_context_get_client_info_list(x, cb, u);
    });
    output_query.start(ctx, [](pa_context* x, auto cb, void* u) {
      return pa_context_get_sink_input_info_list(x, cb, u);
    });
    input_query.start(ctx, [](pa_context* x, auto cb, void* u) {
      return pa_context_get_source_output_info_list(x, cb, u);
    });
    clients = client_query.rows();
    outputs = output_query.rows();
    inputs = input_query.rows();
  }

  std::map<std::int32_t, ProcessObjectInfo> by_pid;
  std::map<std::uint32_t, std::int32_t> pid_of_client;
  for (const ClientRow& client : clients) {
    // Clients that report no process id are left out here, so a stream that relies on such a
    // client is skipped in add as well.
    if (client.pid <= 0) continue;
    pid_of_client[client.index] = client.pid;
    ProcessObjectInfo& p = by_pid[client.pid];
    // The first client with a name names the process; later ones do not replace it.
    if (p.name.empty()) p.name = client.name;
  }
  const auto add = [&](const StreamRow& s, bool output) {
    // The stream's own process id wins over that of its client. If the two differ, the stream
    // counts for its own process, which may then have an entry without a name.
    std::int32_t pid = s.pid;
    if (pid <= 0) {
      auto it = pid_of_client.find(s.client);
      if (it == pid_of_client.end()) return;  // a stream of the server's own modules
      pid = it->second;
    }
    ProcessObjectInfo& p = by_pid[pid];
    // A corked stream is paused: its process is still listed, but one uncorked stream is enough to
    // mark it as running. The flag is never set back, so the order of the rows does not matter.
    if (!s.corked) (output ? p.running_output : p.running_input) = true;
  };
  for (const StreamRow& s : outputs) add(s, true);
  for (const StreamRow& s : inputs) add(s, false);

  std::vector<ProcessObjectInfo> objects;
  for (auto& [pid, p] : by_pid) {
    p.pid = pid;
    // The map yields the objects in rising order of process id.
    p.id = impl_->object_for(pid);
    objects.push_back(std::move(p));
  }
  return objects;
}

// Counts losses of the connection that carries the taps; those of the lookups' connection are not
// included.
std::uint64_t PulseAudioSystem::service_losses() {
  return impl_->connection.losses();
}

std::string PulseAudioSystem::last_service_loss() {
  return impl_->connection.last_loss();
}

AudioObjectId PulseAudioSystem::create_tap(const TapDescription& description) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  c.context();                                              // a tap needs the server now
  const auto pids = impl_->pids_of(description.processes);  // none: the tap hears silence
  const AudioObjectId id = kTapBase + impl_->next_tap++;
  // The process id and the tap's number keep sink names apart when two taps, or two processes, use
  // the same description name. Tap number 3 in process 4321 gives a name ending in .4321.3.
  const std::string sink =
      fmt::format("{}.{}.{}", sink_name_from(description.name), ::getpid(), id & ~kTapBase);
  auto stream = std::make_unique<TapStream>(c, impl_->tap_sinks, sink, description.stereo ? 2 : 1);
  stream->set_pids(pids);
  stream->set_muted(description.muted);
  // Stored only when fully set up: if a step above throws, the unique_ptr releases the stream and
  // no half-made tap stays in the map.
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
  // The channel count was fixed when create_tap made the stream, so mono and stereo cannot be
  // swapped. Checked before anything changes, so a refused call leaves the tap as it was.
  if (description.stereo != t.description.stereo) throw error_from(PA_ERR_NOTSUPPORTED);
  t.stream->set_pids(impl_->pids_of(description.processes));
  t.stream->set_muted(description.muted);
  // The first name stays, because the sink's name was made from it in create_tap.
  const std::string name = t.description.name;
  t.description = description;
  t.description.name = name;
}

void PulseAudioSystem::destroy_tap(AudioObjectId tap) noexcept {
  Connection::Lock lock(impl_->connection);
  impl_->taps.erase(tap);
}

// A device holds one callback, and a second call replaces the first. That is why the id is a
// constant and start_device and stop_device ignore it.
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
  if (it == impl_->devices.end()) throw error_from(PA_ERR_NOENTITY);
  Impl::Device& d = it->second;
  TapStream& stream = *impl_->tap(d.tap).stream;
  // Starting twice changes nothing. Going on would replace the relay that the running stream still
  // points to.
  if (stream.running()) return;
  // A duplex callback takes precedence over one set by create_io_proc. The relay is filled in
  // before the stream starts, since Relay::io may be called from then on.
  if (d.duplex != nullptr) {
    d.relay = std::make_unique<Relay>(impl_->connection, d.output_sink, d.output_channels, true);
    d.relay->duplex = d.duplex;
    d.relay->client = d.duplex_client;
    stream.start(&Relay::io, d.relay.get());
    return;
  }
  if (d.proc == nullptr) throw error_from(PA_ERR_NOENTITY);
  stream.start(d.proc, d.client);
}

void PulseAudioSystem::stop_device(AudioObjectId device, IoProcId) noexcept {
  Connection::Lock lock(impl_->connection);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end() || !it->second.modules.empty()) return;  // public: runs to the end
  // The stream stops before the relay is released, because it calls Relay::io with a bare pointer
  // to it. The tap is looked up with find because it may have been destroyed before its device,
  // which is no error here.
  if (auto tap = impl_->taps.find(it->second.tap); tap != impl_->taps.end())
    tap->second.stream->stop();
  it->second.relay.reset();
}

void PulseAudioSystem::destroy_tap_device(AudioObjectId device) noexcept {
  Connection::Lock lock(impl_->connection);
  if (auto it = impl_->devices.find(device); it != impl_->devices.end()) impl_->drop_device(it);
}

std::vector<DeviceInfo> PulseAudioSystem::devices() {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  pa_context* ctx = c.context();
  ListQuery<pa_source_info, DeviceRow, decltype(&source_row)> source_query(c, &source_row);
  ListQuery<pa_sink_info, DeviceRow, decltype(&sink_row)> sink_query(c, &sink_row);
  start_sources(ctx, source_query);
  start_sinks(ctx, sink_query);
  std::vector<DeviceInfo> out;
  for (const DeviceRow& s : source_query.rows()) {
    // A monitor source carries what a sink plays, so it is not listed as an input.
    if (s.monitor) continue;
    // Ids are the server's index plus one, which keeps 0 from naming a device. Sinks add kSinkBit,
    // as sources and sinks are numbered separately: source 4 is 5, and sink 4 is 5 with the bit
    // set.
    out.push_back(DeviceInfo{s.index + 1, s.description, s.name, s.channels, 0});
  }
  for (const DeviceRow& s : sink_query.rows()) {
    out.push_back(DeviceInfo{(s.index + 1) | kSinkBit, s.description, s.name, 0, s.channels});
  }
  return out;
}

// Matches the default's name against the sources listed with it. A name that is not in the list
// gives no device, and so does a PlatformError from the server.
std::optional<AudioObjectId> PulseAudioSystem::default_input_device() {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  try {
    pa_context* ctx = c.context();
    const DefaultSource current = default_source(c, ctx);
    for (const DeviceRow& s : current.sources) {
      if (s.name == current.name) return s.index + 1;
    }
  } catch (const PlatformError&) {
  }
  return std::nullopt;
}

std::optional<std::string> PulseAudioSystem::default_input_uid() {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  try {
    pa_context* ctx = c.context();
    DefaultSource current = default_source(c, ctx);
    for (const DeviceRow& s : current.sources) {
      // Returned only when a listed source bears the name, so the caller does not get the name of
      // a source that is gone.
      if (s.name == current.name) return std::move(current.name);
    }
  } catch (const PlatformError&) {
  }
  return std::nullopt;
}

void PulseAudioSystem::set_default_input_device(AudioObjectId device) {
  std::string name;
  {
    // This lock ends with the block, before the lookups' connection is locked below, so the two
    // are not held together here.
    Connection& c = impl_->connection;
    Connection::Lock lock(c);
    pa_context* ctx = c.context();
    if (device & kSinkBit) throw error_from(PA_ERR_NOTSUPPORTED);
    const auto row = find_device(c, ctx, device);
    if (!row) throw error_from(PA_ERR_NOENTITY);
    run_acknowledged(c, ctx, [&](pa_context_success_cb_t done, void* u) {
      return pa_context_set_default_source(ctx, row->name.c_str(), done, u);
    });
    // PulseAudio has made it the default when it answers.
    if (!c.pipewire()) return;
    name = row->name;
  }
  // PipeWire's server hands the choice to its session manager, which applies it a moment later:
  // wait (at most a second) until the lookups' connection, which default_input_uid() asks,
  // reports it, so that whoever asks next sees the new default. A view that still reports
  // another one may be a view that never settles (see Connection::renew): the lookups connect
  // afresh and wait once more. The default is set either way; only seeing it can fail here.
  Connection& q = impl_->queries;
  Connection::Lock lock(q);
  try {
    // Asks for the context on every call and does not keep it, since renew() makes the lookups
    // connect afresh.
    const auto shown = [&] { return default_source(q, q.context()).name == name; };
    q.pause_until(shown, std::chrono::seconds(1));
    // Asked again because the pause also ends when its time is up, whether or not the new default
    // has shown.
    if (shown()) return;
    q.renew();
    q.pause_until(shown, std::chrono::seconds(1));
  } catch (const PlatformError&) {
  }
}

// Sources are searched first, so a source wins over a sink of the same name. Monitors match too,
// although devices() leaves them out.
std::optional<AudioObjectId> PulseAudioSystem::device_by_uid(std::string_view uid) {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  pa_context* ctx = nullptr;
  try {
    ctx = c.context();
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  // Both lists in one round trip.
  ListQuery<pa_source_info, DeviceRow, decltype(&source_row)> source_query(c, &source_row);
  ListQuery<pa_sink_info, DeviceRow, decltype(&sink_row)> sink_query(c, &sink_row);
  start_sources(ctx, source_query);
  start_sinks(ctx, sink_query);
  for (const DeviceRow& s : source_query.rows()) {
    if (s.name == uid) return s.index + 1;
  }
  for (const DeviceRow& s : sink_query.rows()) {
    if (s.name == uid) return (s.index + 1) | kSinkBit;
  }
  return std::nullopt;
}

std::optional<std::string> PulseAudioSystem::device_uid(AudioObjectId device) {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  try {
    if (auto row = find_device(c, c.context(), device)) return row->name;
  } catch (const PlatformError&) {
  }
  return std::nullopt;
}

bool PulseAudioSystem::device_alive(AudioObjectId device) {
  Connection& c = impl_->queries;
  Connection::Lock lock(c);
  // Nothing is caught here, unlike in device_uid: a server that cannot be reached raises an error
  // and is not mistaken for a device that has gone.
  return find_device(c, c.context(), device).has_value();
}

std::unique_ptr<InputUnit> PulseAudioSystem::open_input(AudioObjectId device) {
  Connection& c = impl_->connection;
  Connection::Lock lock(c);
  // An id with the sink bit is refused as unknown without asking the server, since only sources
  // can be opened for recording.
  const auto row = (device & kSinkBit) ? std::nullopt : find_device(c, c.context(), device);
  if (!row) throw error_from(PA_ERR_NOENTITY);
  // The stream records at the source's own rate and channel count, and nothing flows until start()
  // is called on it. It keeps a reference to the connection, so the caller must destroy it before
  // this system.
  return std::make_unique<InputStream>(
      c, row->name, StreamFormat{static_cast<double>(row->rate), true, 32, row->channels});
}

}  // namespace zc_capture_macos
