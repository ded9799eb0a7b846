#pragma once
// Update packages: a signed .tar.gz of the install folder. Checking the Ed25519 signature, and
// replacing the install folder in one step (unpacked beside it, then exchanged with it). Pure
// functions of their arguments and the file system; safe from any thread. Blocking.
#include <filesystem>
#include <string>
#include <string_view>

#include "zc_core/error.hpp"

namespace harkwell_desktop::updater {

// True when `signature` (Base64 of a 64-byte Ed25519 signature) signs exactly `package` under
// `public_key` (Base64 of the raw 32-byte key, or of its DER SubjectPublicKeyInfo). Throws
// zc_core::Error for a key that does not decode; a malformed signature is simply false.
bool signature_valid(std::string_view package, std::string_view signature,
                     std::string_view public_key);

// The version the package's own installation marker (".harkwell-install" at its top) names: the
// signature covers it, unlike the manifest's. Throws zc_core::Error when the package is not a
// readable .tar.gz or its marker is missing or names no version.
std::string package_version(std::string_view package);

// Unpacks `package` beside `install_dir` (libarchive, refusing absolute names, ".." and paths
// through links), exchanges the result with `install_dir` atomically (renameat2 RENAME_EXCHANGE)
// and returns where the old folder now lies (".<name>.old-XXXXXX/app" beside it). Every folder
// it makes beside `install_dir` carries a marker naming `install_dir`. Throws zc_core::Error and
// leaves `install_dir` as it was when anything before the exchange fails; never throws after it.
std::filesystem::path unpack_and_swap(std::string_view package,
                                      const std::filesystem::path& install_dir);

// Removes what earlier updates of `install_dir` left beside it (old folders, unfinished unpacks):
// only folders named as unpack_and_swap names them that carry its marker naming `install_dir`;
// anything else beside it, whatever its name, stays. Failures are ignored.
void remove_leftovers(const std::filesystem::path& install_dir);

}  // namespace harkwell_desktop::updater
