#pragma once
// The native-messaging manifest that lets the Chromium-family browsers start `harkwell-host`:
// written at every desktop start into each installed browser's "NativeMessagingHosts" folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zc_local_api::runtime {

// The manifest folders, in writing order: "<user-data folder>/NativeMessagingHosts" of Chrome,
// Chrome Beta, Chrome for Testing, Chromium, Edge and Brave (Canary and Arc get none), under
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; empty when neither gives a base. Touches
// no file.
std::vector<std::filesystem::path> host_manifest_dirs();

// The extension ids that may start the host and pass the local API's origin check, in order:
// `builtin` (the product's own extension; left out when empty), then each of `saved` (the user's
// ids from the settings) that is not already listed. The manifests and the origin check both take
// their list from here, so they never disagree.
std::vector<std::string> allowed_extension_ids(std::string_view builtin,
                                               const std::vector<std::string>& saved);

// The manifest's text: pretty-printed with two spaces, keys in byte order, no final line break.
std::string host_manifest(const std::string& host_path, const std::vector<std::string>& ids);

// Writes "com.harkwell.host.json" naming `host_path` and allowing `extension_ids` into each
// manifest folder whose browser folder exists (creating the folder), after deleting a former
// "com.zephyrcast.host.json" there. Each manifest is written beside its place and renamed over
// it, so a browser reading it meanwhile sees the old or the new one, never a part. Returns the
// manifests written, in folder order. Throws zc_core::Error, before touching anything, for a
// path that is not absolute or not UTF-8 and an identifier that is not 32 letters "a" to "p"
// (the browsers ignore such manifests without a word); and with the system's text when a folder
// cannot be made or a manifest written, leaving the manifests of earlier folders in place.
std::vector<std::filesystem::path> install_native_host(
    const std::filesystem::path& host_path, const std::vector<std::string>& extension_ids);

}  // namespace zc_local_api::runtime
