#pragma once
// The scrubber every text passes before it leaves the machine in an error report. Pure; safe from
// any thread.
#include <string>
#include <string_view>

namespace harkwell_desktop::telemetry {

// `text` with user names taken out of paths, cut to its first 512 characters (code points):
// "/Users/<name>" becomes "/Users/[user]" and "/home/<name>" becomes "/home/[user]" (the name runs
// to the next "/"; with none after it the rest of the text is dropped); the user's own home folder
// ($HOME, wherever it lies) becomes "[home]".
std::string scrub_pii(std::string_view text);

}  // namespace harkwell_desktop::telemetry
