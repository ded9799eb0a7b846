// The factory, the driver table and the operations that manage the plug-in itself.
#include "clock.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "state.hpp"

namespace zc_audio_driver {

// The entries are matched to DriverInterface by position alone. Neighbours such as ZC_AddRef and
// ZC_Release, or ZC_StartIO and ZC_StopIO, have the same signature, so swapping them would compile
// and call the wrong operation.
hal::DriverInterface gInterface = {
    nullptr,
    ZC_QueryInterface,
    ZC_AddRef,
    ZC_Release,
    ZC_Initialize,
    ZC_CreateDevice,
    ZC_DestroyDevice,
    ZC_AddDeviceClient,
    ZC_RemoveDeviceClient,
    ZC_PerformDeviceConfigurationChange,
    ZC_AbortDeviceConfigurationChange,
    ZC_HasProperty,
    ZC_IsPropertySettable,
    ZC_GetPropertyDataSize,
    ZC_GetPropertyData,
    ZC_SetPropertyData,
    ZC_StartIO,
    ZC_StopIO,
    ZC_GetZeroTimeStamp,
    ZC_WillDoIOOperation,
    ZC_BeginIOOperation,
    ZC_DoIOOperation,
    ZC_EndIOOperation,
};
// A driver reference is the address of this pointer, not of the table. The factory and
// ZC_QueryInterface both hand out that one address.
hal::DriverInterface* gInterfacePtr = &gInterface;
pthread_mutex_t gStateMutex = PTHREAD_MUTEX_INITIALIZER;
// Changed only under StateLock. It starts at 0 because the factory adds no reference, so the first
// successful ZC_QueryInterface makes it 1.
std::uint32_t gRefCount = 0;
// Stored with release order and without StateLock, so a thread that loads it with acquire order
// sees what was written to the host interface before Initialize.
std::atomic<const hal::HostInterface*> gHost{nullptr};

std::int32_t ZC_QueryInterface(DriverRef driver, hal::Uuid interface_id, void** out_interface) {
  if (!is_driver(driver) || out_interface == nullptr) return hal::kBadObject;
  // Both accepted ids lead to the same pointer; another id is refused before the count changes.
  if (interface_id != hal::kUnknownInterfaceUuid && interface_id != hal::kDriverInterfaceUuid) {
    return hal::kNoInterface;
  }
  {
    StateLock lock;
    ++gRefCount;
  }
  *out_interface = &gInterfacePtr;
  return hal::kOk;
}

std::uint32_t ZC_AddRef(DriverRef driver) {
  if (!is_driver(driver)) return 0;
  StateLock lock;
  return ++gRefCount;
}

// Nothing is freed at 0: the plug-in lives as long as the server keeps it loaded.
std::uint32_t ZC_Release(DriverRef driver) {
  if (!is_driver(driver)) return 0;
  StateLock lock;
  // The count is unsigned, so going below 0 would wrap to 4294967295.
  if (gRefCount > 0) --gRefCount;
  return gRefCount;
}

Status ZC_Initialize(DriverRef driver, const hal::HostInterface* host) {
  if (!is_driver(driver)) return hal::kBadObject;
  gHost.store(host, std::memory_order_release);
  // Must come before log_line, which drops its text until the log is ready.
  open_log();
  log_line("Harkwell Mic driver initialized");
  set_up_time_line();
  return hal::kOk;
}

Status ZC_CreateDevice(DriverRef, const void*, const hal::ClientInfo*, ObjectId*) {
  return hal::kUnsupportedOperation;
}

Status ZC_DestroyDevice(DriverRef, ObjectId) {
  return hal::kUnsupportedOperation;
}

// There is no pending change to carry out, so this and the abort below just report success.
Status ZC_PerformDeviceConfigurationChange(DriverRef, ObjectId, std::uint64_t, void*) {
  return hal::kOk;
}

Status ZC_AbortDeviceConfigurationChange(DriverRef, ObjectId, std::uint64_t, void*) {
  return hal::kOk;
}

}  // namespace zc_audio_driver

// The factory that the bundle's property list names for the plug-in type. No reference is added.
extern "C" __attribute__((visibility("default"))) void* HarkwellAudio_Create(
    const void* /*allocator*/, const hal::Uuid* requested_type) {
  // A null return tells the caller that this factory does not make the requested type.
  if (requested_type == nullptr || *requested_type != hal::kPlugInTypeUuid) return nullptr;
  return &zc_audio_driver::gInterfacePtr;
}
