// Reading property values: sizes, the rules that refuse a read, and the values themselves.
#include <cstring>

#include "clients.hpp"
#include "hal/properties.hpp"
#include "log.hpp"
#include "object_model.hpp"
#include "operations.hpp"
#include "state.hpp"

namespace zc_audio_driver {

namespace {

using namespace hal;

constexpr const char* kManufacturer = "Harkwell";
constexpr const char* kModelUid = "com.harkwell.audiodriver.model";
// Both devices report this same value, which marks them as sharing one clock.
constexpr std::uint32_t kClockDomain = fourcc("zclk");

// memcpy puts no alignment demand on the caller's buffer. sizeof(T) sets how much is written, so
// the type passed must match data_size; this is why small constants are cast to std::uint32_t.
template <class T>
void put(void* out, const T& value) {
  std::memcpy(out, &value, sizeof(T));
}

// Writes the reference to a new string, not its characters, so the value takes 8 bytes however
// long the text is.
void put_string(void* out, const char* text) {
  put(out, cf::string_create(text));
}

// The qualifier holds one string reference (checked by the caller).
std::uint32_t translate_uid(const void* qualifier) {
  cf::TypeRef value = nullptr;
  std::memcpy(&value, qualifier, sizeof(value));
  cf::StringRef uid = cf::as_string(value);
  // A value that is not a string is treated as an unknown UID and not as an error.
  if (uid == nullptr) return 0;
  // Exact bytes: a UID with a NUL inside is not the device's UID.
  auto is = [&](const char* text) {
    // strcmp stops at the first NUL, so the lengths must agree too: "abc", NUL, "x" has length 5
    // and is not taken for "abc" with length 3.
    return cf::string_length(uid) == std::strlen(text) &&
           std::strcmp(cf::string_data(uid), text) == 0;
  };
  if (is(kMicUid)) return kMicId;
  if (is(kFeedUid)) return kFeedId;
  // 0 means no such device; the read itself still succeeds.
  return 0;
}

// The lock covers the read of the shared IO count and is released on return, so the answer is a
// snapshot. 3 running clients give 1, just as one does.
std::int32_t is_running(ObjectId device) {
  StateLock lock;
  return (device == kMicId ? gMicIOCount : gFeedIOCount) != 0 ? 1 : 0;
}

// Writes the value of a property the object answers; `out` holds at least data_size bytes.
void write_value(ObjectId object, const PropertyAddress& a, const void* qualifier, void* out) {
  const bool plugin = object == kPlugInId;
  const bool device = is_device(object);
  const bool mic = object == kMicId;
  // Used only for a device's stream list. The plug-in's list is answered earlier in read_property,
  // and a stream's own list has size 0, so neither gets as far as the 0 set here.
  const ObjectId stream = device ? (mic ? kMicStreamId : kFeedStreamId) : 0;
  switch (a.selector) {
    case kPropBaseClass:
      return put(out, kClassObject);
    case kPropClass:
      return put(out, plugin ? kClassPlugIn : device ? kClassDevice : kClassStream);
    case kPropOwner:
      // Ownership runs from stream to device to plug-in, and the plug-in has owner 0.
      return put(out, std::uint32_t(plugin                   ? 0
                                    : device                 ? kPlugInId
                                    : object == kMicStreamId ? kMicId
                                                             : kFeedId));
    case kPropManufacturer:
      return put_string(out, kManufacturer);
    case kPropResourceBundle:
      return put_string(out, "");
    case kPropTranslateUidToDevice:
      return put(out, translate_uid(qualifier));
    case kPropName:
      return put_string(out, mic ? "Harkwell Mic" : "Harkwell Feed");
    case kPropDeviceUid:
      return put_string(out, mic ? kMicUid : kFeedUid);
    case kPropModelUid:
      return put_string(out, kModelUid);
    case kPropTransportType:
      return put(out, kTransportVirtual);
    case kPropRelatedDevices:
      // Each device names only itself, so the Mic and the Feed do not appear as related.
      return put(out, object);
    case kPropClockDomain:
      return put(out, kClockDomain);
    case kPropIsAlive:
    case kPropIsActive:
      // Stays 1 even after a set of kPropIsActive, which is accepted without being stored.
      return put(out, std::uint32_t(1));
    case kPropIsRunning:
      return put(out, is_running(object));
    case kPropCanBeDefault:
      // Only the Mic can be picked as a default device; the Feed is also hidden below.
      return put(out, std::uint32_t(mic ? 1 : 0));
    case kPropCanBeSystemDefault:
    case kPropLatency:
    case kPropSafetyOffset:
      return put(out, std::uint32_t(0));
    case kPropIsHidden:
      return put(out, std::uint32_t(object == kFeedId ? 1 : 0));
    case kPropZeroTimeStampPeriod:
      return put(out, kZeroTimeStampPeriod);
    case kPropNominalSampleRate:
      return put(out, kSampleRate);
    case kPropAvailableSampleRates:
      // Equal ends make the range a single rate.
      return put(out, ValueRange{kSampleRate, kSampleRate});
    case kPropPreferredStereoChannels: {
      const std::uint32_t channels[2] = {1, 2};
      // T is deduced as an array of two, so both numbers are copied, 8 bytes in all.
      return put(out, channels);
    }
    case kPropOwnedObjects:
    case kPropStreams:
      return put(out, stream);
    case kPropCustomPropertyList: {
      const CustomPropertyInfo list[2] = {{kPropRouting, kDataTypePropertyList, 0},
                                          {kPropClientList, kDataTypePropertyList, 0}};
      return put(out, list);
    }
    case kPropRouting:
      return put(out, copy_routing());
    case kPropClientList:
      return put(out, copy_client_list());
    case kPropDirection:
      // 1 marks an input stream, 0 an output stream.
      return put(out, std::uint32_t(object == kMicStreamId ? 1 : 0));
    case kPropTerminalType:
      return put(out, object == kMicStreamId ? kTerminalMicrophone : kTerminalLine);
    case kPropStartingChannel:
      return put(out, std::uint32_t(1));
    case kPropVirtualFormat:
    case kPropPhysicalFormat:
      return put(out, stream_format(object));
    case kPropAvailableVirtualFormats:
    case kPropAvailablePhysicalFormats:
      return put(out, RangedStreamDescription{stream_format(object), {kSampleRate, kSampleRate}});
    // Nothing is written here, yet read_property would still report kOk and a full size. A
    // selector with a nonzero size in data_size therefore needs its own case above, unless
    // read_property answers it first.
    default:
      return;
  }
}

// Works from the cheapest refusal to the copy: unknown property, empty value, missing buffer,
// short buffer, bad qualifier. *out_size is written only on success.
Status read_property(ObjectId object, const PropertyAddress* address, std::uint32_t qualifier_size,
                     const void* qualifier, std::uint32_t data_size_given, std::uint32_t* out_size,
                     void* out_data) {
  if (address == nullptr || !has_property(object, *address)) return kUnknownProperty;
  const PropertyAddress& a = *address;
  const std::uint32_t size = data_size(object, a);
  // Tested before out_data, so an empty value can be read with a null buffer.
  if (size == 0) {
    *out_size = 0;
    return kOk;
  }
  if (out_data == nullptr) return kBadSize;
  // Lists of ids follow a softer rule than other values: a short buffer shortens the list instead
  // of failing the read.
  const bool id_list = a.selector == kPropOwnedObjects || a.selector == kPropDeviceList ||
                       a.selector == kPropStreams;
  if (id_list && object == kPlugInId) {
    // As many device ids as the caller made room for.
    const ObjectId devices[2] = {kMicId, kFeedId};
    // The division rounds down, so part of an id is never written: 7 bytes give 1 id and 3 give
    // none. 20 bytes would give 5, which the next line cuts to the 2 that exist.
    std::uint32_t n = data_size_given / sizeof(ObjectId);
    if (n > 2) n = 2;
    std::memcpy(out_data, devices, n * sizeof(ObjectId));
    *out_size = n * sizeof(ObjectId);
    return kOk;
  }
  // A device's list holds one id, so with less than 4 bytes there is nothing to return but an
  // empty list.
  if (id_list && is_device(object) && data_size_given < size) {
    *out_size = 0;
    return kOk;
  }
  // A larger buffer is accepted; *out_size then tells how much of it was filled.
  if (data_size_given < size) return kBadSize;
  // Must pass before write_value, because translate_uid copies a whole reference from the
  // qualifier without checking it.
  if (a.selector == kPropTranslateUidToDevice &&
      (qualifier == nullptr || qualifier_size != sizeof(cf::TypeRef))) {
    return kBadSize;
  }
  write_value(object, a, qualifier, out_data);
  *out_size = size;
  return kOk;
}

// Takes the highest byte first, with shifts of 24, 16, 8 and 0: 0x41424344 becomes "ABCD". The
// fifth char ends the string.
void four_chars(std::uint32_t code, char (&out)[5]) {
  for (int i = 0; i < 4; ++i) out[i] = char((code >> (24 - 8 * i)) & 0xFF);
  out[4] = '\0';
}

}  // namespace

// Reports the full size of a list, while the read may return fewer ids if the buffer is short.
Status ZC_GetPropertyDataSize(DriverRef driver, ObjectId object, std::int32_t,
                              const PropertyAddress* address, std::uint32_t, const void*,
                              std::uint32_t* out_size) {
  if (!is_driver(driver)) return kBadObject;
  if (address == nullptr || !has_property(object, *address) || out_size == nullptr) {
    return kUnknownProperty;
  }
  *out_size = data_size(object, *address);
  return kOk;
}

Status ZC_GetPropertyData(DriverRef driver, ObjectId object, std::int32_t,
                          const PropertyAddress* address, std::uint32_t qualifier_size,
                          const void* qualifier, std::uint32_t data_size_given,
                          std::uint32_t* out_size, void* out_data) {
  if (!is_driver(driver)) return kBadObject;
  // read_property writes through out_size without testing it, so null must be stopped here.
  if (out_size == nullptr) return kIllegalOperation;
  const Status status = read_property(object, address, qualifier_size, qualifier, data_size_given,
                                      out_size, out_data);
  if (status != kOk) {
    // The question marks remain in the log line when address is null.
    char selector[5] = "????", scope[5] = "????";
    if (address != nullptr) {
      four_chars(address->selector, selector);
      four_chars(address->scope, scope);
    }
    log_line("GetPropertyData object %u selector %.4s scope %.4s size %u -> %d", object, selector,
             scope, data_size_given, status);
  }
  return status;
}

}  // namespace zc_audio_driver
