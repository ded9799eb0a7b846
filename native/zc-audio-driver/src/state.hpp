#pragma once
// The plug-in's static state and the fixed facts of its two devices. Everything here is created
// zeroed at load. gStateMutex guards the reference count, the client and route tables, the routing
// dictionary and the IO counts; the IO path reads the client table without it (see clients.hpp)
// and touches the ring through atomics only.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "cf/cf.hpp"
#include "hal/interface.hpp"
#include "zc_audio_driver/devices.hpp"

namespace zc_audio_driver {

constexpr int kClientSlots = 64;
constexpr int kRouteSlots = 128;
constexpr int kRouteKeyBytes = 256;

struct ClientSlot {
  std::atomic<std::uint32_t> client_id;  // 0: free. Written last at registration, cleared first.
  std::int32_t pid;                      // under gStateMutex
  cf::StringRef bundle_id;               // under gStateMutex; owned by the slot
  std::atomic<std::int32_t> pair;
  std::atomic<std::uint32_t> io_log_count;
};

struct Route {
  char key[kRouteKeyBytes];
  std::int32_t pair;
};

extern hal::DriverInterface gInterface;
extern hal::DriverInterface* gInterfacePtr;
extern pthread_mutex_t gStateMutex;
extern std::uint32_t gRefCount;
extern std::atomic<const hal::HostInterface*> gHost;
extern ClientSlot gClients[kClientSlots];
extern std::int32_t gRouteCount;
extern Route gRoutes[kRouteSlots];
extern std::int32_t gMicIOCount;
extern std::int32_t gFeedIOCount;
extern cf::DictionaryRef gRoutingDict;

inline bool is_driver(hal::DriverRef driver) {
  return driver == &gInterfacePtr;
}
inline bool is_device(hal::ObjectId id) {
  return id == kMicId || id == kFeedId;
}

// Holds gStateMutex for a scope.
class StateLock {
 public:
  StateLock() { pthread_mutex_lock(&gStateMutex); }
  ~StateLock() { pthread_mutex_unlock(&gStateMutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

}  // namespace zc_audio_driver
