#pragma once
// Reading a driver bundle the way an audio server does: its Info.plist names the version, the
// shared object and the factory function registered for the plug-in type. Plain functions.
#include <filesystem>
#include <string>

#include "hal/types.hpp"

namespace halsim {

struct BundleInfo {
  std::string version;               // CFBundleVersion; empty when absent
  std::filesystem::path executable;  // Contents/Linux/<CFBundleExecutable>
  std::string factory;               // the factory function for the plug-in type
};

// Reads <bundle>/Contents/Info.plist (XML or binary). Throws zc_core::Error when the file cannot
// be read, is not a dictionary, or names no executable or no factory for the plug-in type.
BundleInfo read_bundle(const std::filesystem::path& bundle);

// "443ABAB8-E7B3-491A-B985-BEB9187030DB": upper-case hex in the 8-4-4-4-12 form.
std::string uuid_string(const hal::Uuid& uuid);

}  // namespace halsim
