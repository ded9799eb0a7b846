#pragma once
// The program a desktop entry's Exec or TryExec starts, worked out the way GLib's shell-word
// splitting and program search do, so that identities stay what they were with them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_capture_macos::grouping::detail {

// The words of a command line with the shell's quoting ('…', "…" with \" \\ \` \$ and
// \<newline>, backslash escapes, '#' comments after a blank): none for an unmatched quote, a
// trailing backslash, or no word at all.
std::optional<std::vector<std::string>> shell_words(std::string_view command);

// The first executable file named `program` in the folders of $PATH (a relative folder taken
// from the working folder; "/bin:/usr/bin:." without $PATH); a name with a slash is that file
// when it is executable. Folders are never taken, nor, for root, files without an execute bit.
std::optional<std::string> find_program(const std::string& program);

}  // namespace zc_capture_macos::grouping::detail
