#pragma once
// The two call tables between an audio server and a driver plug-in: the driver's operations,
// which the server calls, and the host's, which the driver calls back. Also the names and types
// of what a plug-in object exports. The tables are plain data; who may call an operation from
// which thread is the driver's contract, not this header's.
#include <cstdint>

#include "hal/types.hpp"

namespace hal {

struct DriverInterface;
// A driver reference points at the plug-in's pointer to its table: `(*ref)->op(ref, ...)`.
using DriverRef = DriverInterface* const*;

struct HostInterface {
  // Tells the server that the listed properties of `object` changed.
  Status (*properties_changed)(const HostInterface* host, ObjectId object, std::uint32_t count,
                               const PropertyAddress* addresses);
};

struct DriverInterface {
  void* reserved;
  std::int32_t (*query_interface)(DriverRef driver, Uuid interface_id, void** out_interface);
  std::uint32_t (*add_ref)(DriverRef driver);
  std::uint32_t (*release)(DriverRef driver);
  Status (*initialize)(DriverRef driver, const HostInterface* host);
  Status (*create_device)(DriverRef driver, const void* description, const ClientInfo* client,
                          ObjectId* out_device);
  Status (*destroy_device)(DriverRef driver, ObjectId device);
  Status (*add_device_client)(DriverRef driver, ObjectId device, const ClientInfo* client);
  Status (*remove_device_client)(DriverRef driver, ObjectId device, const ClientInfo* client);
  Status (*perform_device_configuration_change)(DriverRef driver, ObjectId device,
                                                std::uint64_t action, void* change_info);
  Status (*abort_device_configuration_change)(DriverRef driver, ObjectId device,
                                              std::uint64_t action, void* change_info);
  std::uint8_t (*has_property)(DriverRef driver, ObjectId object, std::int32_t client_pid,
                               const PropertyAddress* address);
  Status (*is_property_settable)(DriverRef driver, ObjectId object, std::int32_t client_pid,
                                 const PropertyAddress* address, std::uint8_t* out_settable);
  Status (*get_property_data_size)(DriverRef driver, ObjectId object, std::int32_t client_pid,
                                   const PropertyAddress* address, std::uint32_t qualifier_size,
                                   const void* qualifier, std::uint32_t* out_size);
  Status (*get_property_data)(DriverRef driver, ObjectId object, std::int32_t client_pid,
                              const PropertyAddress* address, std::uint32_t qualifier_size,
                              const void* qualifier, std::uint32_t data_size,
                              std::uint32_t* out_size, void* out_data);
  Status (*set_property_data)(DriverRef driver, ObjectId object, std::int32_t client_pid,
                              const PropertyAddress* address, std::uint32_t qualifier_size,
                              const void* qualifier, std::uint32_t data_size, const void* data);
  Status (*start_io)(DriverRef driver, ObjectId device, std::uint32_t client_id);
  Status (*stop_io)(DriverRef driver, ObjectId device, std::uint32_t client_id);
  Status (*get_zero_time_stamp)(DriverRef driver, ObjectId device, std::uint32_t client_id,
                                double* out_sample_time, std::uint64_t* out_host_time,
                                std::uint64_t* out_seed);
  Status (*will_do_io_operation)(DriverRef driver, ObjectId device, std::uint32_t client_id,
                                 std::uint32_t operation, std::uint8_t* out_will_do,
                                 std::uint8_t* out_in_place);
  Status (*begin_io_operation)(DriverRef driver, ObjectId device, std::uint32_t client_id,
                               std::uint32_t operation, std::uint32_t frames,
                               const IoCycleInfo* cycle);
  Status (*do_io_operation)(DriverRef driver, ObjectId device, ObjectId stream,
                            std::uint32_t client_id, std::uint32_t operation, std::uint32_t frames,
                            const IoCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
  Status (*end_io_operation)(DriverRef driver, ObjectId device, std::uint32_t client_id,
                             std::uint32_t operation, std::uint32_t frames,
                             const IoCycleInfo* cycle);
};

// What the plug-in object exports. The factory answers the plug-in type with its driver reference
// and anything else with null; the allocator is not used.
using FactoryFunction = void* (*)(const void* allocator, const Uuid* requested_type);

// Test seams, exported beside the factory. A null function puts back the default: the host clock
// is CLOCK_MONOTONIC in nanoseconds (time base 1/1) and log lines go to syslog. Set them before
// IO starts; they are not meant to change under running IO threads.
using ClockFunction = std::uint64_t (*)(void* context);
using LogFunction = void (*)(void* context, const char* line);
using SetClockFunction = void (*)(ClockFunction now, void* context);
using SetLogSinkFunction = void (*)(LogFunction sink, void* context);
constexpr const char* kSetClockSymbol = "HarkwellAudio_TestSetClock";
constexpr const char* kSetLogSinkSymbol = "HarkwellAudio_TestSetLogSink";

}  // namespace hal
