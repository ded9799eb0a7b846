#pragma once
// Where the data folder lies, how owner-only files are written and how provider keys are found.
// No state and no locks: every function may be called from any thread; the environment is read at
// every call.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "zc_core/error.hpp"

namespace zc_core {

// The data folder: $ZC_DATA_DIR when it is set, not empty and valid UTF-8 (a relative value is made
// absolute against the working folder, nothing else is done); otherwise "Harkwell" in the per-user
// data folder ($XDG_DATA_HOME, else ~/.local/share, else the working folder). While nothing exists
// there, a former "Zephyrcast" folder beside it is renamed into its place. The folder itself is not
// created. Never fails.
std::filesystem::path default_data_dir();

}  // namespace zc_core

namespace zc_core::config {

// A failure of the file system, with the operating system's message and its error code.
class IoError : public zc_core::Error {
 public:
  explicit IoError(std::error_code code);
  // `message` in place of the system's text, for a failure that needs to name its file.
  IoError(std::error_code code, const std::string& message);
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

// Writes `bytes` to `path`, creating or truncating it, owner-only (0600) from before the first
// byte on. Throws IoError with the error of the open or the write; on a failed write the file keeps
// what was written. Nothing is forced to stable storage.
void write_private_bytes(const std::filesystem::path& path, std::string_view bytes);

// Sets `path` to 0600 for a file that another writer produced; every failure is ignored.
void set_private(const std::filesystem::path& path) noexcept;

// The provider key of a settings pair: the value of the environment variable `env_name`, trimmed of
// Unicode white space, when the name is not empty and the variable holds valid UTF-8 that is not
// blank; otherwise `inline_key` trimmed. An empty result means that no key is configured.
std::string resolve_key(const std::string& env_name, std::string_view inline_key);

}  // namespace zc_core::config
