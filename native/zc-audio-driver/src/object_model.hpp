#pragma once
// Which properties each of the five objects answers, how big each value is and which may be set.
#include <cstdint>

#include "hal/types.hpp"

namespace zc_audio_driver {

bool has_property(hal::ObjectId object, const hal::PropertyAddress& address);
// The value's size in bytes, given that the object answers the property.
std::uint32_t data_size(hal::ObjectId object, const hal::PropertyAddress& address);
bool is_settable(hal::ObjectId object, std::uint32_t selector);
// The fixed stream format of stream 3 or 5.
hal::StreamDescription stream_format(hal::ObjectId stream);

}  // namespace zc_audio_driver
