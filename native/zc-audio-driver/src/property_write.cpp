// Writing properties: the stream formats (fixed, only checked) and the Mic's routing dictionary.
#include <cstring>

#include "clients.hpp"
#include "hal/properties.hpp"
#include "object_model.hpp"
#include "operations.hpp"
#include "state.hpp"

namespace zc_audio_driver {

using namespace hal;

// A property that exists but is read-only gets the same status as one that does not exist, and so
// does null data.
Status ZC_SetPropertyData(DriverRef driver, ObjectId object, std::int32_t,
                          const PropertyAddress* address, std::uint32_t, const void*,
                          std::uint32_t data_size_given, const void* data) {
  if (!is_driver(driver)) return kBadObject;
  if (address == nullptr || !has_property(object, *address) ||
      !is_settable(object, address->selector) || data == nullptr) {
    return kUnknownProperty;
  }
  switch (address->selector) {
    // Accepted with any value or size; nothing is stored and reads keep returning 1.
    case kPropIsActive:
      return kOk;
    case kPropVirtualFormat:
    case kPropPhysicalFormat: {
      if (data_size_given != sizeof(StreamDescription)) return kBadSize;
      StreamDescription f;
      std::memcpy(&f, data, sizeof(f));
      const StreamDescription fixed = stream_format(object);
      // Only the rate, channel count and format id are compared. The flags and byte counts in the
      // request have no effect on the result.
      if (f.sample_rate != fixed.sample_rate || f.channels_per_frame != fixed.channels_per_frame ||
          f.format_id != kFormatLinearPcm) {
        return kUnsupportedFormat;
      }
      return kOk;  // the one format there is
    }
    case kPropRouting: {
      if (data_size_given != sizeof(cf::TypeRef)) return kBadSize;
      cf::TypeRef value = nullptr;
      std::memcpy(&value, data, sizeof(value));
      cf::DictionaryRef dict = cf::as_dictionary(value);
      // The size was right but the object is not a dictionary, hence a different status from
      // kBadSize.
      if (dict == nullptr) return kIllegalOperation;
      // The outcome of the routing change is passed to the host unaltered.
      return update_routing(dict);
    }
    // Each selector that is_settable accepts has a case above, so a new settable property needs
    // one too or its set is refused here.
    default:
      return kUnknownProperty;
  }
}

}  // namespace zc_audio_driver
