/*
 * Reads a plug-in bundle's Info.plist and works out its version, the path of its executable and
 * the name of its factory function. The factory is found in two steps: the audio plug-in type
 * leads to a list of UUIDs, and a second table maps a UUID to a name. Nodes are borrowed from the
 * parsed tree, and their text is copied into the result before the tree is freed.
 */
#include "halsim/bundle.hpp"

#include <plist/plist.h>
#include <strings.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "zc_core/error.hpp"

namespace halsim {

namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

std::string string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  // libplist returns an allocated copy, freed below. A missing node, another type and an empty
  // string all come out as an empty result.
  plist_get_string_val(node, &value);
  std::string out = value != nullptr ? value : "";
  std::free(value);
  return out;
}

// Dictionary lookup with a UUID key, which may be written in either case.
plist_t uuid_item(plist_t dict, const std::string& uuid) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    // The iterator signals its end with a null value. Each step also allocates a new key copy,
    // which has to be freed whether it matches or not.
    if (value == nullptr) break;
    const bool match = key != nullptr && strcasecmp(key, uuid.c_str()) == 0;
    std::free(key);
    if (match) {
      found = value;
      break;
    }
  }
  std::free(it);
  return found;
}

}  // namespace

std::string uuid_string(const hal::Uuid& uuid) {
  // 32 hex digits, 4 hyphens and the terminator.
  char out[37];
  const std::uint8_t* b = uuid.bytes;
  std::snprintf(out, sizeof(out),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Throws when the file, the executable or the factory cannot be determined; a missing version just
// stays empty.
BundleInfo read_bundle(const std::filesystem::path& bundle) {
  const std::filesystem::path plist_path = bundle / "Contents" / "Info.plist";
  std::ifstream in(plist_path, std::ios::binary);
  if (!in) throw zc_core::Error("Cannot read " + plist_path.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), std::uint32_t(bytes.size()), &raw);
  // Frees the tree on each way out, including the throws below.
  PlistPtr root(raw, plist_free);
  if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) {
    throw zc_core::Error(plist_path.string() + " is not a property-list dictionary");
  }

  BundleInfo info;
  info.version = string_value(plist_dict_get_item(raw, "CFBundleVersion"));
  const std::string executable = string_value(plist_dict_get_item(raw, "CFBundleExecutable"));
  // Only a plain file name is accepted: with an absolute path, operator/ would discard the bundle
  // directory.
  if (executable.empty() || executable.find('/') != std::string::npos) {
    throw zc_core::Error(plist_path.string() + " names no executable");
  }
  info.executable = bundle / "Contents" / "Linux" / executable;

  // The plug-in type lists factory UUIDs; the first one that the factory table names wins.
  plist_t factories =
      uuid_item(plist_dict_get_item(raw, "CFPlugInTypes"), uuid_string(hal::kPlugInTypeUuid));
  plist_t table = plist_dict_get_item(raw, "CFPlugInFactories");
  if (factories != nullptr && plist_get_node_type(factories) == PLIST_ARRAY) {
    // An id that is empty or not in the table leaves info.factory empty, so the loop moves on to
    // the next one.
    for (std::uint32_t i = 0; i < plist_array_get_size(factories) && info.factory.empty(); ++i) {
      const std::string id = string_value(plist_array_get_item(factories, i));
      if (!id.empty()) info.factory = string_value(uuid_item(table, id));
    }
  }
  if (info.factory.empty()) {
    throw zc_core::Error(plist_path.string() + " names no factory for the audio plug-in type");
  }
  return info;
}

}  // namespace halsim
