#pragma once
// The web interface's files, embedded in the program at build time and served from
// harkwell://app/<path>.
#include <span>
#include <string_view>

namespace harkwell_desktop::assets {

struct Asset {
  std::string_view path;  // relative, "/"-separated: "index.html", "views/record.js"
  std::string_view mime;
  std::span<const unsigned char> data;
};

// Every embedded file, sorted by path.
std::span<const Asset> all();
// The file at `path`, or null.
const Asset* find(std::string_view path);

}  // namespace harkwell_desktop::assets
