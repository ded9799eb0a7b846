// The IO operations. Everything below StartIO/StopIO runs on the server's real-time IO threads:
// no lock, no allocation, nothing that can block except the rare log line.
#include <atomic>
#include <cstring>

#include "clients.hpp"
#include "clock.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "ring.hpp"
#include "state.hpp"

namespace zc_audio_driver {

// StartIO calls not yet matched by a StopIO, one count per device. Both functions change them
// under StateLock.
std::int32_t gMicIOCount = 0;
std::int32_t gFeedIOCount = 0;

namespace {

using namespace hal;

// Operations of clients that are not in the table share one count: the first four are logged,
// then one in 10,000.
std::atomic<std::uint64_t> gUnknownClientIOLogCount{0};

// The first frame of a cycle: its sample time truncated toward zero. False for a time no server
// could mean (not finite, or beyond +-2^62), which would overflow the arithmetic that follows.
bool first_frame(double sample_time, std::int64_t* out) {
  // Written as a negated range test because every comparison with NaN is false, so NaN is rejected
  // along with the infinities. The bound sits just under 2^62, which leaves room to add a frame
  // count without overflowing 64 bits.
  if (!(sample_time > -4.6e18 && sample_time < 4.6e18)) return false;
  *out = static_cast<std::int64_t>(sample_time);
  return true;
}

void log_io(std::uint32_t operation, std::uint32_t client_id, ClientSlot* slot, std::int32_t pair,
            double sample_time, std::uint32_t frames) {
  // Leaving before either counter moves keeps the first four lines of a client from being used up
  // while nothing can be logged.
  if (!log_ready()) return;
  bool due;
  if (slot != nullptr) {
    // The plain load stops the counter from growing once it reaches 4. The fetch_add settles
    // races: if two threads both load 3, they get back 3 and 4, and only the first logs.
    // add_client resets the count when a slot is taken.
    due = slot->io_log_count.load(std::memory_order_relaxed) < 4 &&
          slot->io_log_count.fetch_add(1, std::memory_order_relaxed) <= 3;
  } else {
    const std::uint64_t n = gUnknownClientIOLogCount.fetch_add(1, std::memory_order_relaxed);
    // Logs n = 0, 1, 2, 3, then 10000, 20000 and so on.
    due = n < 4 || n % 10000 == 0;
  }
  if (!due) return;
  log_line("%s client %u known %d pair %d time %.0f frames %u",
           operation == kOpProcessInput ? "ProcessInput" : "ReadInput", client_id,
           slot != nullptr ? 1 : 0, pair, sample_time, frames);
}

// Serves both Mic operations. ReadInput puts plane 0 in the main buffer; ProcessInput then gives
// the client its routed pair or passes that plane 0 on, so it relies on ReadInput having filled
// the same main buffer first.
void mic_input(std::uint32_t operation, std::uint32_t client_id, std::uint32_t frames,
               const IoCycleInfo& cycle, void* main, void* secondary) {
  ClientSlot* slot = find_client(client_id);
  // Loaded once, so the log line and the plane chosen below agree even if the routing changes
  // meanwhile. An unknown client gets pair 0.
  const std::int32_t pair = slot != nullptr ? slot->pair.load(std::memory_order_acquire) : 0;
  const double sample_time = cycle.input_time.sample_time;
  log_io(operation, client_id, slot, pair, sample_time, frames);

  std::int64_t start = 0;
  const bool valid = first_frame(sample_time, &start);
  auto fill = [&](int plane, void* out) {
    if (valid) {
      ring_read(plane, start, out, frames);
    } else {
      // An unusable time yields silence instead of leaving old samples in the buffer.
      std::memset(out, 0, std::size_t(frames) * kMicChannels * sizeof(float));
    }
  };
  if (operation == kOpReadInput) {
    fill(0, main);
  } else if (pair >= 1 && pair < kPairs) {
    // Pair k reads plane k. Without a secondary buffer the pair overwrites the main one.
    fill(pair, secondary != nullptr ? secondary : main);
  } else if (secondary != nullptr && secondary != main) {
    // Pair 0: the client hears the Mic's normal input, which ReadInput put in the main buffer.
    std::memcpy(secondary, main, std::size_t(frames) * kMicChannels * sizeof(float));
  }
}

}  // namespace

Status ZC_StartIO(DriverRef driver, ObjectId device, std::uint32_t) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  StateLock lock;
  ++(device == kMicId ? gMicIOCount : gFeedIOCount);
  return kOk;
}

Status ZC_StopIO(DriverRef driver, ObjectId device, std::uint32_t) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  StateLock lock;
  std::int32_t& count = device == kMicId ? gMicIOCount : gFeedIOCount;
  // A stop without a matching start leaves the count at 0 instead of making it negative.
  if (count > 0) --count;
  return kOk;
}

Status ZC_GetZeroTimeStamp(DriverRef driver, ObjectId device, std::uint32_t,
                           double* out_sample_time, std::uint64_t* out_host_time,
                           std::uint64_t* out_seed) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  zero_time_stamp(out_sample_time, out_host_time);
  // The seed stays constant because both devices share one time line whose anchor is set at
  // initialisation.
  if (out_seed != nullptr) *out_seed = 1;
  return kOk;
}

Status ZC_WillDoIOOperation(DriverRef driver, ObjectId device, std::uint32_t,
                            std::uint32_t operation, std::uint8_t* out_will_do,
                            std::uint8_t* out_in_place) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  bool will_do = false;
  bool in_place = true;
  if (device == kFeedId) {
    will_do = operation == kOpWriteMix;
  } else if (operation == kOpReadInput) {
    will_do = true;
  } else if (operation == kOpProcessInput) {
    will_do = true;
    // Asks for a separate output buffer, so one client's pair does not overwrite the normal input
    // in main.
    in_place = false;
  }
  if (out_will_do != nullptr) *out_will_do = will_do ? 1 : 0;
  if (out_in_place != nullptr) *out_in_place = in_place ? 1 : 0;
  return kOk;
}

// Begin and End only check their arguments; the work of an operation is all done in
// ZC_DoIOOperation.
Status ZC_BeginIOOperation(DriverRef driver, ObjectId device, std::uint32_t, std::uint32_t,
                           std::uint32_t, const IoCycleInfo*) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  return kOk;
}

Status ZC_EndIOOperation(DriverRef driver, ObjectId device, std::uint32_t, std::uint32_t,
                         std::uint32_t, const IoCycleInfo*) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  return kOk;
}

Status ZC_DoIOOperation(DriverRef driver, ObjectId device, ObjectId, std::uint32_t client_id,
                        std::uint32_t operation, std::uint32_t frames, const IoCycleInfo* cycle,
                        void* main_buffer, void* secondary_buffer) {
  if (!is_driver(driver) || !is_device(device)) return kBadObject;
  if (main_buffer == nullptr || cycle == nullptr) return kOk;
  if (device == kFeedId) {
    std::int64_t start = 0;
    // The Feed writes at the cycle's output time and the Mic reads at its input time, so the two
    // meet in the ring by sample time. A mix with an unusable time is dropped.
    if (operation == kOpWriteMix && first_frame(cycle->output_time.sample_time, &start)) {
      ring_write(start, main_buffer, frames);
    }
  } else if (operation == kOpReadInput || operation == kOpProcessInput) {
    mic_input(operation, client_id, frames, *cycle, main_buffer, secondary_buffer);
  }
  return kOk;
}

}  // namespace zc_audio_driver
