/*
 * Simulates an audio system in memory: processes play queued samples, taps mix them, tap devices
 * hand the mix to their IO procs, and input units receive what was fed to their device. The
 * objects live in State behind one mutex, and State::cycle() moves them all on by one step, called
 * from the clock thread or from run_cycles(). To hear a process, make a tap, then a tap device
 * with the tap's uid, then an IO proc, and start it. Procs are called with the mutex held, so they
 * must not call back into the system.
 */
#include "zc_capture_macos/sim_audio_system.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "sim/virtual_device.hpp"
#include "zc_audio_driver/devices.hpp"

namespace zc_capture_macos {

namespace {

// A cycle is a hundredth of a second; the clock's 10 ms period and the frame count of input units
// rest on the same length.
constexpr std::size_t kCycleFrames = SimAudioSystem::kTapRate / 100;

// Moves `n` samples, not frames, out of the queue and fills up with silence: with 300 queued and
// 480 wanted, 300 are copied, 180 are zero and the queue is left empty.
void take(std::deque<float>& queue, float* out, std::size_t n) {
  const std::size_t have = std::min(n, queue.size());
  std::copy(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(have), out);
  std::fill(out + have, out + n, 0.0f);
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(have));
}

}  // namespace

// Shared with the input units, which keep it alive after the system itself is gone. Its own
// methods expect `mu` to be held and do not lock it.
struct SimAudioSystem::State {
  mutable std::mutex mu;
  // One counter for processes, taps and devices, so an id stands for one object whatever map it is
  // looked up in.
  AudioObjectId next_id = 100;
  // The code a step fails with, kept until clear(): each call of that step throws, not just the
  // next.
  std::map<Step, int> failures;
  // Taken by taps made from now on; those that exist keep the format they were made with.
  std::optional<StreamFormat> tap_format;
  std::uint64_t losses = 0;  // of the simulated service
  std::string last_loss;

  struct Process {
    ProcessObjectInfo info;
    std::deque<float> queue;
    std::vector<float> cycle = std::vector<float>(kCycleFrames);
    std::vector<AudioObjectId> reading;
  };
  std::map<AudioObjectId, Process> processes;

  struct Tap {
    TapDescription description;
    StreamFormat format;
    std::string uid;
    std::uint64_t writes = 0;
    std::uint64_t made_after = 0;  // losses of the service before it was made
  };
  std::map<AudioObjectId, Tap> taps;

  struct TapDevice {
    AudioObjectId tap = kNoObject;
    std::map<IoProcId, std::pair<IoProc, void*>> procs;
    // Ids for both maps come from next_proc, so a running id is in one of them at most, which is
    // how cycle() tells a duplex proc from a plain one.
    std::map<IoProcId, std::pair<DuplexIoProc, void*>> duplex;
    std::set<IoProcId> running;
    IoProcId next_proc = 1;
    // A public one is also listed in `devices` under the same id, and both entries have to go
    // together.
    bool is_public = false;
    std::string main_subdevice;
  };
  std::map<AudioObjectId, TapDevice> tap_devices;

  struct Device {
    DeviceInfo info;
    StreamFormat format;
    std::deque<float> queue;
    int render_status = 0;
  };
  std::map<AudioObjectId, Device> devices;
  std::optional<AudioObjectId> default_input;

  struct RunningUnit {
    AudioObjectId device;
    InputProc proc;
    void* client;
    std::uint64_t made_after = 0;
  };
  std::map<const void*, RunningUnit> running_units;
  std::size_t open_units = 0;

  std::thread clock;
  std::atomic<bool> stopping{false};
  // Reused by each tap device and unit in turn, so the samples a proc is handed are valid only
  // during its call.
  std::vector<float> scratch;
  std::vector<float> output;

  std::unique_ptr<sim::VirtualDevice> virtual_device;
  AudioObjectId mic = kNoObject;
  AudioObjectId feed = kNoObject;

  bool feeds_virtual(const TapDevice& device) const {
    return virtual_device && device.main_subdevice == zc_audio_driver::kFeedUid;
  }
  // Works the state out anew from all tap devices, so callers need not know what it was; starting
  // a running Feed or stopping a stopped one does nothing.
  void update_feed_running() {
    if (!virtual_device) return;
    bool running = false;
    for (const auto& [id, device] : tap_devices)
      running |= feeds_virtual(device) && !device.running.empty();
    if (running) {
      virtual_device->start_feed();
    } else {
      virtual_device->stop_feed();
    }
  }

  // Callers ask this before they change anything, so a simulated failure leaves the state as it
  // was.
  void check(Step step) const {
    if (auto it = failures.find(step); it != failures.end()) {
      throw PlatformError(fmt::format("simulated failure ({})", it->second), it->second);
    }
  }

  void run_duplex(const TapDevice& device, const AudioBuffer& input, DuplexIoProc fn, void* client);

  // The order matters: process queues, tap devices, the virtual device, input units. What a duplex
  // proc plays into the Feed is thus queued before the virtual device moves on, and what a public
  // tap device records reaches its input units in the same cycle.
  void cycle() {
    // Every queue is drained once, tapped or not: several taps can mix the same samples, and those
    // that were due before a tap runs are gone when it does.
    for (auto& [id, p] : processes) take(p.queue, p.cycle.data(), kCycleFrames);
    for (auto& [id, device] : tap_devices) {
      if (device.running.empty()) continue;
      const auto tap = taps.find(device.tap);
      if (tap == taps.end()) continue;
      // set_tap_format() can give a format with no channels; the mix still needs one.
      const std::size_t channels = std::max<std::uint32_t>(tap->second.format.channels, 1);
      scratch.assign(kCycleFrames * channels, 0.0f);
      // A tap older than the last loss of the service hears silence.
      const bool cut_off = tap->second.made_after < losses;
      // Each process is mono and is added to all channels unclamped: 0.75 and 0.5 make 1.25. Ids
      // of removed processes are skipped.
      for (AudioObjectId object : tap->second.description.processes) {
        const auto p = processes.find(object);
        if (cut_off || p == processes.end()) continue;
        for (std::size_t i = 0; i < kCycleFrames; ++i) {
          for (std::size_t c = 0; c < channels; ++c)
            scratch[i * channels + c] += p->second.cycle[i];
        }
      }
      const AudioBuffer buffer{static_cast<std::uint32_t>(channels),
                               static_cast<std::uint32_t>(scratch.size() * sizeof(float)),
                               scratch.data()};
      for (IoProcId proc : device.running) {
        if (auto d = device.duplex.find(proc); d != device.duplex.end()) {
          run_duplex(device, buffer, d->second.first, d->second.second);
          continue;
        }
        const auto& [fn, client] = device.procs[proc];
        fn(std::span<const AudioBuffer>(&buffer, 1), client);
      }
      if (device.is_public) {
        // What a program recording the public device would hear, the latest second of it.
        auto& queue = devices.at(id).queue;
        // The first two channels are kept; a mono mix goes to both.
        for (std::size_t i = 0; i < kCycleFrames; ++i) {
          queue.push_back(scratch[i * channels]);
          queue.push_back(scratch[i * channels + (channels > 1 ? 1 : 0)]);
        }
        while (queue.size() > 2 * kTapRate) queue.pop_front();
      }
    }
    if (virtual_device) virtual_device->advance(kCycleFrames);
    // The device's present format and status are used, so set_device_format() and fail_render()
    // reach a unit that already runs.
    for (auto& [unit, running] : running_units) {
      if (running.made_after < losses) continue;  // cut off from the service: no more input
      const auto d = devices.find(running.device);
      if (d == devices.end()) continue;
      Device& device = d->second;
      const std::uint32_t channels = device.format.channels;
      const auto frames = static_cast<std::uint32_t>(device.format.sample_rate / 100);
      if (device.render_status != 0) {
        // The queue is left alone, so the waiting samples are delivered once the status is 0
        // again.
        running.proc(InputSlice{frames, channels, nullptr, device.render_status}, running.client);
        continue;
      }
      scratch.resize(static_cast<std::size_t>(frames) * channels);
      take(device.queue, scratch.data(), scratch.size());
      running.proc(InputSlice{frames, channels, scratch.data(), 0}, running.client);
    }
  }
};

// Calls a duplex proc with the mix as input and a zeroed buffer to fill as output. Only what is
// written for the Feed goes anywhere; for another main sub-device it is dropped.
void SimAudioSystem::State::run_duplex(const TapDevice& device, const AudioBuffer& input,
                                       DuplexIoProc fn, void* client) {
  // Used when the main sub-device is no longer listed; one that has no outputs still gets 1
  // channel.
  std::uint32_t channels = 2;
  for (const auto& [id, d] : devices) {
    if (d.info.uid == device.main_subdevice) channels = std::max(d.info.output_channels, 1u);
  }
  output.assign(kCycleFrames * channels, 0.0f);
  const OutputBuffer out{channels, static_cast<std::uint32_t>(output.size() * sizeof(float)),
                         output.data()};
  fn(std::span<const AudioBuffer>(&input, 1), std::span<const OutputBuffer>(&out, 1), client);
  if (feeds_virtual(device)) virtual_device->play(output);
}

// Stands in running_units while started, and cycle() calls its proc from there. It shares
// ownership of the state, so it may be destroyed after the system.
class SimAudioSystem::Unit final : public InputUnit {
 public:
  Unit(std::shared_ptr<State> state, AudioObjectId device, StreamFormat format,
       std::uint64_t made_after)
      : state_(std::move(state)), device_(device), format_(format), made_after_(made_after) {}
  ~Unit() override {
    // Before the lock: stop() takes the same mutex, which one thread cannot lock twice.
    stop();
    std::lock_guard lock(state_->mu);
    --state_->open_units;
  }
  StreamFormat device_format() override {
    std::lock_guard lock(state_->mu);
    state_->check(Step::InputFormat);
    // The format at the time of open_input(), even if the device has changed since.
    return format_;
  }
  std::uint32_t max_frames_per_slice() override { return 4096; }
  void start(InputProc proc, void* client) override {
    std::lock_guard lock(state_->mu);
    state_->check(Step::InputStart);
    // Carries the losses counted at opening, not now, so a unit opened before a loss stays cut off
    // when it is started again.
    state_->running_units[this] = State::RunningUnit{device_, proc, client, made_after_};
  }
  // Cycles hold the same mutex, so once this returns the proc is not running and is not called
  // again until start().
  void stop() noexcept override {
    std::lock_guard lock(state_->mu);
    state_->running_units.erase(this);
  }

 private:
  std::shared_ptr<State> state_;
  AudioObjectId device_;
  StreamFormat format_;
  std::uint64_t made_after_;
};

// A speed of 0 or less starts no clock, and time then moves through run_cycles() alone; otherwise
// a cycle falls due each 10 / speed ms, 5 ms at speed 2.
SimAudioSystem::SimAudioSystem(double speed) : state_(std::make_shared<State>()) {
  if (speed <= 0) return;
  state_->clock = std::thread([state = state_.get(), speed] {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(10.0 / speed));
    auto next = std::chrono::steady_clock::now();
    while (!state->stopping.load()) {
      // Counted from the last due time, not from now, so a late cycle does not shift the rest:
      // those missed run at once until the clock has caught up.
      next += period;
      std::this_thread::sleep_until(next);
      std::lock_guard lock(state->mu);
      state->cycle();
    }
  });
}

// The thread holds a bare pointer to the state and needs the mutex to end its cycle, so it is
// joined first and without the lock.
SimAudioSystem::~SimAudioSystem() {
  state_->stopping = true;
  if (state_->clock.joinable()) state_->clock.join();
  std::lock_guard lock(state_->mu);
  state_->virtual_device.reset();
}

AudioObjectId SimAudioSystem::add_process(std::int32_t pid, std::string name, bool output,
                                          bool input) {
  std::lock_guard lock(state_->mu);
  const AudioObjectId id = state_->next_id++;
  State::Process p;
  p.info = ProcessObjectInfo{id, pid, output, input, std::move(name)};
  state_->processes.emplace(id, std::move(p));
  return id;
}

// Changes what process_objects() reports and nothing else: queued samples play with both flags
// false too.
void SimAudioSystem::set_running(AudioObjectId process, bool output, bool input) {
  std::lock_guard lock(state_->mu);
  auto& info = state_->processes.at(process).info;
  info.running_output = output;
  info.running_input = input;
}

void SimAudioSystem::remove_process(AudioObjectId process) {
  std::lock_guard lock(state_->mu);
  state_->processes.erase(process);
}

// Mono samples at kTapRate, played over the following cycles; an unknown process throws
// std::out_of_range from at().
void SimAudioSystem::play(AudioObjectId process, std::span<const float> samples) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->processes.at(process).queue;
  queue.insert(queue.end(), samples.begin(), samples.end());
}

// `channels` are inputs; 0 makes an output device with two output channels.
AudioObjectId SimAudioSystem::add_device(std::string uid, std::string name, std::uint32_t channels,
                                         std::uint32_t rate) {
  std::lock_guard lock(state_->mu);
  const AudioObjectId id = state_->next_id++;
  State::Device d;
  d.info = DeviceInfo{id, std::move(name), std::move(uid), channels, channels == 0 ? 2u : 0u};
  d.format = StreamFormat{static_cast<double>(rate), true, 32, channels};
  state_->devices.emplace(id, std::move(d));
  return id;
}

// Units open on it stay valid but are not called any more, as cycle() finds no device for them.
void SimAudioSystem::remove_device(AudioObjectId device) {
  std::lock_guard lock(state_->mu);
  state_->devices.erase(device);
  if (state_->default_input == device) state_->default_input.reset();
}

void SimAudioSystem::set_default_input(std::optional<AudioObjectId> device) {
  std::lock_guard lock(state_->mu);
  state_->default_input = device;
}

void SimAudioSystem::set_device_format(AudioObjectId device, StreamFormat format) {
  std::lock_guard lock(state_->mu);
  state_->devices.at(device).format = format;
}

// The samples follow the device's channel count. Units on a device share this one queue, so two of
// them split the samples between them.
void SimAudioSystem::feed(AudioObjectId device, std::span<const float> interleaved) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->devices.at(device).queue;
  queue.insert(queue.end(), interleaved.begin(), interleaved.end());
}

void SimAudioSystem::fail_render(AudioObjectId device, int status) {
  std::lock_guard lock(state_->mu);
  state_->devices.at(device).render_status = status;
}

void SimAudioSystem::fail(Step step, int code) {
  std::lock_guard lock(state_->mu);
  state_->failures[step] = code;
}

// Cuts off the taps and units that exist: when losses goes from 0 to 1, those made at 0 are below
// it, while those made afterwards carry 1 and work. Units get no more calls; taps go on delivering
// silence.
void SimAudioSystem::lose_service(int code) {
  std::lock_guard lock(state_->mu);
  ++state_->losses;
  state_->last_loss = fmt::format("simulated failure ({})", code);
}

std::uint64_t SimAudioSystem::service_losses() {
  std::lock_guard lock(state_->mu);
  return state_->losses;
}

std::string SimAudioSystem::last_service_loss() {
  std::lock_guard lock(state_->mu);
  return state_->last_loss;
}

void SimAudioSystem::clear(Step step) {
  std::lock_guard lock(state_->mu);
  state_->failures.erase(step);
}

void SimAudioSystem::set_tap_format(std::optional<StreamFormat> format) {
  std::lock_guard lock(state_->mu);
  state_->tap_format = format;
}

// Holds the lock throughout, so the clock thread cannot put a cycle of its own in between.
void SimAudioSystem::run_cycles(std::size_t n) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < n; ++i) state_->cycle();
}

void SimAudioSystem::deliver(AudioObjectId tap, std::span<const AudioBuffer> buffers) {
  std::lock_guard lock(state_->mu);
  for (auto& [id, device] : state_->tap_devices) {
    if (device.tap != tap) continue;
    for (IoProcId proc : device.running) {
      const auto& [fn, client] = device.procs[proc];
      fn(buffers, client);
    }
  }
}

std::vector<SimAudioSystem::TapInfo> SimAudioSystem::taps() const {
  std::lock_guard lock(state_->mu);
  std::vector<TapInfo> out;
  for (const auto& [id, tap] : state_->taps) {
    bool running = false;
    for (const auto& [device_id, device] : state_->tap_devices) {
      if (device.tap == id && !device.running.empty()) running = true;
    }
    out.push_back(TapInfo{id, tap.description, running, tap.writes});
  }
  return out;
}

// A tap with one device whose single plain proc runs counts 4: tap, device, proc and running
// entry. With everything released it is 0.
std::size_t SimAudioSystem::live_objects() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = state_->taps.size() + state_->tap_devices.size() + state_->open_units;
  for (const auto& [id, device] : state_->tap_devices)
    n += device.procs.size() + device.running.size();
  return n;
}

std::vector<ProcessObjectInfo> SimAudioSystem::process_objects() {
  std::lock_guard lock(state_->mu);
  state_->check(Step::ProcessList);
  std::vector<ProcessObjectInfo> out;
  for (const auto& [id, p] : state_->processes) out.push_back(p.info);
  return out;
}

AudioObjectId SimAudioSystem::create_tap(const TapDescription& description) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::CreateTap);
  const AudioObjectId id = state_->next_id++;
  State::Tap tap;
  tap.description = description;
  tap.format =
      state_->tap_format.value_or(StreamFormat{kTapRate, true, 32, description.stereo ? 2u : 1u});
  tap.uid = fmt::format("sim-tap-{}", id);
  tap.made_after = state_->losses;
  state_->taps.emplace(id, std::move(tap));
  return id;
}

StreamFormat SimAudioSystem::tap_format(AudioObjectId tap) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::TapFormat);
  return state_->taps.at(tap).format;
}

std::string SimAudioSystem::tap_uid(AudioObjectId tap) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::TapUid);
  return state_->taps.at(tap).uid;
}

TapDescription SimAudioSystem::tap_description(AudioObjectId tap) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::ReadTapDescription);
  return state_->taps.at(tap).description;
}

// The next cycle mixes the new process list; the tap's format stays as made, even if `stereo`
// differs.
void SimAudioSystem::set_tap_description(AudioObjectId tap, const TapDescription& description) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::WriteTapDescription);
  auto& t = state_->taps.at(tap);
  t.description = description;
  ++t.writes;
}

// Devices made on the tap stay, but cycle() passes over them, so their procs are no longer called.
void SimAudioSystem::destroy_tap(AudioObjectId tap) noexcept {
  std::lock_guard lock(state_->mu);
  state_->taps.erase(tap);
}

// Finds the tap by uid, so the tap has to exist first. The main sub-device is optional, but a
// named one must be listed.
AudioObjectId SimAudioSystem::create_tap_device(const TapDeviceDescription& description) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::TapDevice);
  if (!description.main_subdevice.empty()) {
    bool found = false;
    for (const auto& [id, d] : state_->devices) found |= d.info.uid == description.main_subdevice;
    if (!found) throw PlatformError("simulated failure (no main sub-device)", -1);
  }
  for (const auto& [id, tap] : state_->taps) {
    if (tap.uid == description.tap_uid) {
      const AudioObjectId device = state_->next_id++;
      State::TapDevice& d = state_->tap_devices[device];
      d.tap = id;
      d.is_public = !description.is_private;
      d.main_subdevice = description.main_subdevice;
      if (d.is_public) {
        // Shown as a stereo input at kTapRate whatever the tap's format; cycle() fills its queue
        // to match.
        State::Device listed;
        listed.info = DeviceInfo{device, description.name, description.uid, 2, 0};
        listed.format = StreamFormat{kTapRate, true, 32, 2};
        state_->devices.emplace(device, std::move(listed));
      }
      return device;
    }
  }
  throw PlatformError("simulated failure (no such tap)", -1);
}

IoProcId SimAudioSystem::create_io_proc(AudioObjectId device, IoProc proc, void* client) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::IoProc);
  auto& d = state_->tap_devices.at(device);
  const IoProcId id = d.next_proc++;
  d.procs[id] = {proc, client};
  return id;
}

IoProcId SimAudioSystem::create_duplex_io_proc(AudioObjectId device, DuplexIoProc proc,
                                               void* client) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::IoProc);
  auto& d = state_->tap_devices.at(device);
  if (d.main_subdevice.empty()) throw PlatformError("simulated failure (no output)", -1);
  const IoProcId id = d.next_proc++;
  d.duplex[id] = {proc, client};
  return id;
}

void SimAudioSystem::start_device(AudioObjectId device, IoProcId proc) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::DeviceStart);
  state_->tap_devices.at(device).running.insert(proc);
  state_->update_feed_running();
}

// Unknown devices and procs are ignored, so teardown need not check first. The Feed stops with the
// last proc that ran on it.
void SimAudioSystem::stop_device(AudioObjectId device, IoProcId proc) noexcept {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->tap_devices.find(device); it != state_->tap_devices.end()) {
    it->second.running.erase(proc);
  }
  state_->update_feed_running();
}

void SimAudioSystem::destroy_tap_device(AudioObjectId device) noexcept {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->tap_devices.find(device); it != state_->tap_devices.end()) {
    if (it->second.is_public) state_->devices.erase(device);
    state_->tap_devices.erase(it);
  }
  state_->update_feed_running();
}

// Refuses private tap devices, unlisted ids and the virtual device's Mic and Feed; a listed device
// without a tap entry is removed as well.
bool SimAudioSystem::destroy_public_device(AudioObjectId device) noexcept {
  std::lock_guard lock(state_->mu);
  const auto it = state_->tap_devices.find(device);
  const bool listed = state_->devices.contains(device);
  if (it != state_->tap_devices.end() && !it->second.is_public) return false;
  if (!listed || device == state_->mic || device == state_->feed) return false;
  state_->devices.erase(device);
  if (it != state_->tap_devices.end()) state_->tap_devices.erase(it);
  if (state_->default_input == device) state_->default_input.reset();
  return true;
}

std::vector<AudioSystem::TapEntry> SimAudioSystem::tap_list() {
  std::lock_guard lock(state_->mu);
  state_->check(Step::TapList);
  std::vector<TapEntry> out;
  for (const auto& [id, tap] : state_->taps) out.push_back(TapEntry{id, tap.description.name});
  return out;
}

std::vector<AudioObjectId> SimAudioSystem::process_input_devices(AudioObjectId process) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->processes.find(process);
  if (it == state_->processes.end()) throw PlatformError("simulated failure (no process)", -1);
  return it->second.reading;
}

void SimAudioSystem::set_reading(AudioObjectId process, std::vector<AudioObjectId> devices) {
  std::lock_guard lock(state_->mu);
  state_->processes.at(process).reading = std::move(devices);
}

nlohmann::json SimAudioSystem::device_property(AudioObjectId device, std::uint32_t selector) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::Property);
  if (!state_->virtual_device || device != state_->mic) {
    throw PlatformError("simulated failure (unknown property)", -1);
  }
  return state_->virtual_device->property(selector);
}

void SimAudioSystem::set_device_property(AudioObjectId device, std::uint32_t selector,
                                         const nlohmann::json& value) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::Property);
  if (!state_->virtual_device || device != state_->mic) {
    throw PlatformError("simulated failure (unknown property)", -1);
  }
  state_->virtual_device->set_property(selector, value);
}

void SimAudioSystem::install_virtual_device(const std::filesystem::path& bundle) {
  std::lock_guard lock(state_->mu);
  if (state_->virtual_device) return;
  state_->virtual_device = std::make_unique<sim::VirtualDevice>(bundle);
  const auto add = [&](const char* uid, const char* name, std::uint32_t in, std::uint32_t out) {
    const AudioObjectId id = state_->next_id++;
    State::Device d;
    d.info = DeviceInfo{id, name, uid, in, out};
    d.format = StreamFormat{kTapRate, true, 32, in};
    state_->devices.emplace(id, std::move(d));
    return id;
  };
  state_->mic = add(zc_audio_driver::kMicUid, "Harkwell Mic", zc_audio_driver::kMicChannels, 0);
  state_->feed = add(zc_audio_driver::kFeedUid, "Harkwell Feed", 0, zc_audio_driver::kFeedChannels);
  // A tap device on the Feed may have outlived an earlier removal with its procs running; the Feed
  // then starts right away.
  state_->update_feed_running();
}

// Tap devices on the Feed stay, and their running duplex procs go on being called, with two output
// channels and nowhere to play.
void SimAudioSystem::remove_virtual_device() {
  std::lock_guard lock(state_->mu);
  if (!state_->virtual_device) return;
  for (AudioObjectId id : {state_->mic, state_->feed}) {
    state_->devices.erase(id);
    if (state_->default_input == id) state_->default_input.reset();
  }
  state_->mic = state_->feed = kNoObject;
  state_->virtual_device.reset();
}

std::uint32_t SimAudioSystem::add_mic_client(std::int32_t pid,
                                             std::optional<std::string> bundle_id) {
  std::lock_guard lock(state_->mu);
  if (!state_->virtual_device) throw PlatformError("simulated failure (no virtual device)", -1);
  return state_->virtual_device->add_client(pid, std::move(bundle_id));
}

void SimAudioSystem::remove_mic_client(std::uint32_t client) {
  std::lock_guard lock(state_->mu);
  if (state_->virtual_device) state_->virtual_device->remove_client(client);
}

std::vector<float> SimAudioSystem::take_heard(std::uint32_t client) {
  std::lock_guard lock(state_->mu);
  return state_->virtual_device ? state_->virtual_device->take_heard(client) : std::vector<float>{};
}

std::vector<DeviceInfo> SimAudioSystem::devices() {
  std::lock_guard lock(state_->mu);
  state_->check(Step::DeviceList);
  std::vector<DeviceInfo> out;
  for (const auto& [id, d] : state_->devices) out.push_back(d.info);
  return out;
}

std::optional<AudioObjectId> SimAudioSystem::default_input_device() {
  std::lock_guard lock(state_->mu);
  return state_->default_input;
}

void SimAudioSystem::set_default_input_device(AudioObjectId device) {
  std::lock_guard lock(state_->mu);
  if (!state_->devices.contains(device)) throw PlatformError("simulated failure (no device)", -1);
  state_->default_input = device;
}

std::optional<AudioObjectId> SimAudioSystem::device_by_uid(std::string_view uid) {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, d] : state_->devices) {
    if (d.info.uid == uid) return id;
  }
  return std::nullopt;
}

std::optional<std::string> SimAudioSystem::device_uid(AudioObjectId device) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return std::nullopt;
  return it->second.info.uid;
}

bool SimAudioSystem::device_alive(AudioObjectId device) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::DeviceAlive);
  return state_->devices.contains(device);
}

std::unique_ptr<InputUnit> SimAudioSystem::open_input(AudioObjectId device) {
  std::lock_guard lock(state_->mu);
  state_->check(Step::OpenInput);
  const auto it = state_->devices.find(device);
  if (it == state_->devices.end()) throw PlatformError("simulated failure (no device)", -1);
  // Taken back by ~Unit; the unit's format and loss count are fixed here, at opening.
  ++state_->open_units;
  return std::make_unique<Unit>(state_, device, it->second.format, state_->losses);
}

}  // namespace zc_capture_macos
