#pragma once
// The desktop-entry file format (the XDG key-file syntax) read the way GLib's key-file reader
// reads it, so that identities stay what they were with it: the same files refused (a key before
// any group, a line that is neither comment, group nor key, a bad group or key name, an
// "Encoding" other than UTF-8 in the first group), the last of repeated keys, repeated groups
// merged, strings unescaped ("\s", "\n", "\t", "\r", "\\"; another escape kept as written, a
// final backslash dropped) and refused when not UTF-8. Localised strings follow the languages of
// the environment as GLib lists them (LANGUAGE, LC_ALL, LC_MESSAGES, LANG; aliases of the system's
// locale.alias).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_capture_macos::grouping::detail {

class KeyFile {
 public:
  // The file's groups, or none when it cannot be read or is not a well-formed key file.
  // `known_regular`: the caller's folder listing already told that the file is a regular one.
  static std::optional<KeyFile> load(const std::filesystem::path& file, bool known_regular = false);
  static std::optional<KeyFile> parse(std::string_view text);

  // The unescaped string value, or none (no such key, not UTF-8).
  std::optional<std::string> string(std::string_view group, std::string_view key) const;
  // `key[<language>]` for the first of language_names() that has one, else `key`.
  std::optional<std::string> locale_string(std::string_view group, std::string_view key) const;
  // "true"/"1" and "false"/"0" (trailing blanks ignored); false for anything else.
  bool boolean(std::string_view group, std::string_view key) const;

 private:
  using Group = std::map<std::string, std::string, std::less<>>;
  const std::string* raw(std::string_view group, std::string_view key) const;
  std::map<std::string, Group, std::less<>> groups_;
};

// The languages localised strings are looked up in, most wanted first, ending with "C".
std::vector<std::string> language_names();

}  // namespace zc_capture_macos::grouping::detail
