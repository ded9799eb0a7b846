/*
 * These functions are what a host reaches through gInterface, the table filled in plugin.cpp. A
 * host gets its driver reference from the factory or ZC_QueryInterface and passes it back as the
 * first argument of each call. ZC_Initialize comes before the rest of the work, since it stores
 * the host, opens the log and sets up the time line. For property values the usual path is
 * ZC_HasProperty, then ZC_GetPropertyDataSize, then ZC_GetPropertyData with a buffer of that size.
 */
#pragma once
// The driver operations, in table order. Each checks its driver reference first.
#include "hal/interface.hpp"

namespace zc_audio_driver {

using hal::DriverRef;
using hal::ObjectId;
using hal::PropertyAddress;
using hal::Status;

// Success adds one reference, to be given back with ZC_Release. On failure *out_interface is not
// written.
std::int32_t ZC_QueryInterface(DriverRef driver, hal::Uuid interface_id, void** out_interface);
// Returns the new count, or 0 for a bad driver reference.
std::uint32_t ZC_AddRef(DriverRef driver);
// Returns the count that is left; a release at 0 stays at 0.
std::uint32_t ZC_Release(DriverRef driver);
// The host pointer is stored and its contents are not copied, so the interface must outlive the
// driver's use of it.
Status ZC_Initialize(DriverRef driver, const hal::HostInterface* host);
// Refused with kUnsupportedOperation, leaving *out_device unwritten, because the devices are
// fixed.
Status ZC_CreateDevice(DriverRef driver, const void* description, const hal::ClientInfo* client,
                       ObjectId* out_device);
Status ZC_DestroyDevice(DriverRef driver, ObjectId device);
Status ZC_AddDeviceClient(DriverRef driver, ObjectId device, const hal::ClientInfo* client);
Status ZC_RemoveDeviceClient(DriverRef driver, ObjectId device, const hal::ClientInfo* client);
Status ZC_PerformDeviceConfigurationChange(DriverRef driver, ObjectId device, std::uint64_t action,
                                           void* change_info);
Status ZC_AbortDeviceConfigurationChange(DriverRef driver, ObjectId device, std::uint64_t action,
                                         void* change_info);
// Returns 1 or 0 rather than a Status; client_pid has no effect on the answer.
std::uint8_t ZC_HasProperty(DriverRef driver, ObjectId object, std::int32_t client_pid,
                            const PropertyAddress* address);
Status ZC_IsPropertySettable(DriverRef driver, ObjectId object, std::int32_t client_pid,
                             const PropertyAddress* address, std::uint8_t* out_settable);
// The qualifier is ignored: a value's size depends on the object, selector and scope.
Status ZC_GetPropertyDataSize(DriverRef driver, ObjectId object, std::int32_t client_pid,
                              const PropertyAddress* address, std::uint32_t qualifier_size,
                              const void* qualifier, std::uint32_t* out_size);
// out_size must not be null, even when the value may be empty. The qualifier matters only for
// kPropTranslateUidToDevice, where it carries the UID to look up.
Status ZC_GetPropertyData(DriverRef driver, ObjectId object, std::int32_t client_pid,
                          const PropertyAddress* address, std::uint32_t qualifier_size,
                          const void* qualifier, std::uint32_t data_size, std::uint32_t* out_size,
                          void* out_data);
// Needs the exact data size, unlike a read, for stream formats and routing.
Status ZC_SetPropertyData(DriverRef driver, ObjectId object, std::int32_t client_pid,
                          const PropertyAddress* address, std::uint32_t qualifier_size,
                          const void* qualifier, std::uint32_t data_size, const void* data);
Status ZC_StartIO(DriverRef driver, ObjectId device, std::uint32_t client_id);
Status ZC_StopIO(DriverRef driver, ObjectId device, std::uint32_t client_id);
Status ZC_GetZeroTimeStamp(DriverRef driver, ObjectId device, std::uint32_t client_id,
                           double* out_sample_time, std::uint64_t* out_host_time,
                           std::uint64_t* out_seed);
Status ZC_WillDoIOOperation(DriverRef driver, ObjectId device, std::uint32_t client_id,
                            std::uint32_t operation, std::uint8_t* out_will_do,
                            std::uint8_t* out_in_place);
Status ZC_BeginIOOperation(DriverRef driver, ObjectId device, std::uint32_t client_id,
                           std::uint32_t operation, std::uint32_t frames,
                           const hal::IoCycleInfo* cycle);
Status ZC_DoIOOperation(DriverRef driver, ObjectId device, ObjectId stream, std::uint32_t client_id,
                        std::uint32_t operation, std::uint32_t frames,
                        const hal::IoCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
Status ZC_EndIOOperation(DriverRef driver, ObjectId device, std::uint32_t client_id,
                         std::uint32_t operation, std::uint32_t frames,
                         const hal::IoCycleInfo* cycle);

}  // namespace zc_audio_driver
