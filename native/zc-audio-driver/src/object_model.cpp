/*
 * Decides which properties each object has, how many bytes a value takes and whether it may be
 * set, all from constants, with no shared state and no lock. has_property picks a table by object
 * id and searches it for the selector. data_size and is_settable answer from the selector and
 * object alone, so their callers run has_property first. The reading and writing operations use
 * the same functions, which keeps the size a host is told equal to the size a read checks. A new
 * property therefore needs an entry in a table, a size in data_size and a case in write_value.
 */
#include "object_model.hpp"

#include "hal/properties.hpp"
#include "operations.hpp"
#include "state.hpp"

namespace zc_audio_driver {

namespace {

using namespace hal;

// kPropBoxList has no case in data_size, so its size is 0 and reading it succeeds with an empty
// list.
constexpr std::uint32_t kPlugInProperties[] = {
    kPropBaseClass,    kPropClass,          kPropOwner,
    kPropManufacturer, kPropOwnedObjects,   kPropDeviceList,
    kPropBoxList,      kPropResourceBundle, kPropTranslateUidToDevice,
};

// Shared by the Mic and the Feed; write_value tells them apart by object id. kPropControlList gets
// size 0 from data_size and so reads as an empty list.
constexpr std::uint32_t kDeviceProperties[] = {
    kPropBaseClass,
    kPropClass,
    kPropOwner,
    kPropName,
    kPropManufacturer,
    kPropDeviceUid,
    kPropModelUid,
    kPropTransportType,
    kPropRelatedDevices,
    kPropClockDomain,
    kPropIsAlive,
    kPropIsRunning,
    kPropCanBeDefault,
    kPropCanBeSystemDefault,
    kPropIsHidden,
    kPropLatency,
    kPropSafetyOffset,
    kPropZeroTimeStampPeriod,
    kPropNominalSampleRate,
    kPropAvailableSampleRates,
    kPropPreferredStereoChannels,
    kPropControlList,
    kPropOwnedObjects,
    kPropStreams,
};

// Searched in addition to kDeviceProperties, so routing and the client list are reachable through
// the Mic but not through the Feed.
constexpr std::uint32_t kMicOnlyProperties[] = {kPropCustomPropertyList, kPropRouting,
                                                kPropClientList};

constexpr std::uint32_t kStreamProperties[] = {
    kPropBaseClass,
    kPropClass,
    kPropOwner,
    kPropIsActive,
    kPropDirection,
    kPropTerminalType,
    kPropStartingChannel,
    kPropLatency,
    kPropOwnedObjects,
    kPropVirtualFormat,
    kPropPhysicalFormat,
    kPropAvailableVirtualFormats,
    kPropAvailablePhysicalFormats,
};

// N is deduced from the array, so a table can grow without a separate count to keep in step.
template <std::size_t N>
bool contains(const std::uint32_t (&list)[N], std::uint32_t selector) {
  for (std::uint32_t s : list) {
    if (s == selector) return true;
  }
  return false;
}

}  // namespace

// Only the selector is looked at: scope and element do not change the answer. Scope matters later,
// in data_size, where it can make a stream list empty.
bool has_property(ObjectId object, const PropertyAddress& address) {
  const std::uint32_t s = address.selector;
  switch (object) {
    case kPlugInId:
      return contains(kPlugInProperties, s);
    case kMicId:
      return contains(kDeviceProperties, s) || contains(kMicOnlyProperties, s);
    case kFeedId:
      return contains(kDeviceProperties, s);
    case kMicStreamId:
    case kFeedStreamId:
      return contains(kStreamProperties, s);
    default:
      return false;
  }
}

// read_property compares the caller's buffer with this size before write_value copies into it, so
// each number must equal the bytes written there. A number too small would let a copy run past the
// buffer.
std::uint32_t data_size(ObjectId object, const PropertyAddress& address) {
  switch (address.selector) {
    case kPropRelatedDevices:
    case kPropBaseClass:
    case kPropClass:
    case kPropClockDomain:
    case kPropCanBeDefault:
    case kPropIsRunning:
    case kPropIsHidden:
    case kPropIsAlive:
    case kPropLatency:
    case kPropZeroTimeStampPeriod:
    case kPropIsActive:
    case kPropSafetyOffset:
    case kPropStartingChannel:
    case kPropDirection:
    case kPropCanBeSystemDefault:
    case kPropOwner:
    case kPropTerminalType:
    case kPropTransportType:
    case kPropTranslateUidToDevice:
      return 4;
    // 8 bytes hold one object reference, one sample rate or two 4-byte channel numbers.
    case kPropPreferredStereoChannels:
    case kPropManufacturer:
    case kPropName:
    case kPropClientList:
    case kPropRouting:
    case kPropModelUid:
    case kPropNominalSampleRate:
    case kPropResourceBundle:
    case kPropDeviceUid:
      return 8;
    case kPropAvailableSampleRates:
      return 16;
    // Two entries of 12 bytes, one for routing and one for the client list.
    case kPropCustomPropertyList:
      return 24;
    case kPropVirtualFormat:
    case kPropPhysicalFormat:
      return 40;
    // A 40-byte format followed by a 16-byte rate range.
    case kPropAvailableVirtualFormats:
    case kPropAvailablePhysicalFormats:
      return 56;
    case kPropOwnedObjects:
    case kPropDeviceList:
    case kPropStreams:
      // Two device ids of 4 bytes each.
      if (object == kPlugInId) return 8;
      if (is_device(object)) {
        const std::uint32_t scope = address.scope;
        // A device has one stream, listed under the global scope and under its own direction. The
        // Mic gives 4 for kScopeInput but 0 for kScopeOutput, which reads as an empty list.
        const bool own_scope = (object == kMicId && scope == kScopeInput) ||
                               (object == kFeedId && scope == kScopeOutput);
        return scope == kScopeGlobal || own_scope ? 4 : 0;
      }
      return 0;
    default:
      return 0;
  }
}

// On streams these sets are accepted or refused without changing anything; the Mic's routing is
// the one value that a set can alter.
bool is_settable(ObjectId object, std::uint32_t selector) {
  if (object == kMicId) return selector == kPropRouting;
  if (object == kMicStreamId || object == kFeedStreamId) {
    return selector == kPropIsActive || selector == kPropVirtualFormat ||
           selector == kPropPhysicalFormat;
  }
  return false;
}

// An id other than kFeedStreamId gets the Mic's channel count, so callers pass only stream ids.
// One packet is one frame, which is why the same byte count appears twice: 2 channels would give 8
// and 8.
StreamDescription stream_format(ObjectId stream) {
  const std::uint32_t channels = stream == kFeedStreamId ? kFeedChannels : kMicChannels;
  const std::uint32_t bytes_per_frame = channels * sizeof(float);
  // Flags 9: 32-bit float, packed, interleaved, native byte order.
  return StreamDescription{
      kSampleRate, kFormatLinearPcm, 9, bytes_per_frame, 1, bytes_per_frame, channels, 32, 0};
}

std::uint8_t ZC_HasProperty(DriverRef driver, ObjectId object, std::int32_t,
                            const PropertyAddress* address) {
  // The conditional applies to the whole && chain, and the null test comes before the address is
  // dereferenced. With no status to return, a bad driver reference looks the same as a missing
  // property.
  return is_driver(driver) && address != nullptr && has_property(object, *address) ? 1 : 0;
}

Status ZC_IsPropertySettable(DriverRef driver, ObjectId object, std::int32_t,
                             const PropertyAddress* address, std::uint8_t* out_settable) {
  if (!is_driver(driver)) return kBadObject;
  // A null output pointer shares the status of an unknown property, and *out_settable is left
  // untouched on every failure.
  if (address == nullptr || !has_property(object, *address) || out_settable == nullptr) {
    return kUnknownProperty;
  }
  *out_settable = is_settable(object, address->selector) ? 1 : 0;
  return kOk;
}

}  // namespace zc_audio_driver
