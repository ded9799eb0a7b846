#pragma once
// Arguments of the sound server's modules, written so that its parsers read back exactly the
// values given: a name holding quotes, backslashes or blanks names its device and adds no
// argument. Plain functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc_capture_macos::pulse {

using Properties = std::vector<std::pair<std::string, std::string>>;

// `key="value"`, with '"' and '\' in the value escaped by a backslash.
std::string module_arg(std::string_view key, std::string_view value);

// The text of a property-list argument: `key=hex:<bytes>` entries separated by blanks, each value
// as the hex of its bytes and a terminating NUL. The server's property-list parser reads no
// escapes inside quotes, so a quote or a backslash could end a quoted value early; the hex form
// carries every byte as it is and needs no quoting.
std::string property_list(const Properties& properties);

// The text of a property-list argument for PipeWire's server, which reads no hex values and keeps
// the backslash of an escape: `key='value'` entries, each value with its quotes and backslashes
// written as the look-alike characters U+2019, U+201D and U+29F5, since they cannot pass.
std::string pipewire_property_list(const Properties& properties);

// `<key>="<property list>"`: the list as one module argument, e.g.
// sink_properties="device.description=hex:4869...00 harkwell.bridge=hex:..." (PulseAudio) or
// sink_properties="device.description='Hi' harkwell.bridge='...'" (PipeWire).
std::string properties_arg(std::string_view key, const Properties& properties, bool pipewire);

}  // namespace zc_capture_macos::pulse
