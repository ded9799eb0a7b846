// Where recordings are archived: a recording's folder, the recordings folder in force, and
// choosing another one.
#include <system_error>

#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/archive_files.hpp"

namespace zc_engine {

namespace fs = std::filesystem;

namespace {

// The error `message`, with the operating system's error nested as its cause.
[[noreturn]] void fail_with_cause(const std::string& message, const std::error_code& cause) {
  // std::throw_with_nested captures the exception being handled, so the cause must first be thrown
  // and caught here; called outside a handler, it would nest nothing.
  try {
    throw std::system_error(cause);
  } catch (...) {
    std::throw_with_nested(zc_core::Error(message));
  }
}

// Decodes one code point per turn and checks it; an empty string passes.
bool is_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0, which is refused, as is a
    // sequence cut off by the end of the string.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits and each continuation byte then adds six: C3 A9 starts as
    // 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

}  // namespace

namespace storage {

// Returns the reason for refusing the folder, or nullopt when it will do. A probe that cannot tell
// the free space does not count against the folder.
std::optional<std::string> check_recording_folder(const fs::path& folder,
                                                  const FreeSpaceProbe& free_space) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "Recording folder is unavailable: " + folder.string();
  const std::optional<std::uint64_t> free = free_space(folder);
  if (free && *free < zc_recorder::kDiskReserveBytes) return "less than 256 MB of free disk space";
  return std::nullopt;
}

// The root stored with the recording wins over the default one, so choosing another folder later
// does not move older recordings. The id is checked first because it becomes a path component.
fs::path recording_folder(zc_store::Store& store, const fs::path& default_root,
                          const std::string& id) {
  if (!zc_core::is_valid_id(id)) throw zc_core::Error("invalid session id");
  const std::optional<std::string> root = store.session_archive_root(id);
  if (!root) return default_root / id;
  const fs::path path(*root);
  // A relative root would resolve against the process's working directory and could point
  // elsewhere on each run.
  if (!path.is_absolute()) throw zc_core::Error("The recording folder must be an absolute path");
  return path / id;
}

}  // namespace storage

std::optional<std::string> Engine::make_default_recordings_dir() {
  const fs::path folder = default_recordings_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The second test of ec keeps an error from is_directory itself from being replaced by
  // not_a_directory.
  if (!ec && !fs::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);  // a file in the folder's place
  }
  std::optional<std::string> problem;
  if (ec) {
    problem = fmt::format("The recording folder {} cannot be created: {}", folder.string(),
                          ec.message());
  }
  // The disk work is done before the lock is taken. Storing an empty result also clears the
  // problem of an earlier attempt.
  std::lock_guard lock(recordings_folder_mu_);
  recordings_folder_problem_ = problem;
  return problem;
}

// Reports the default folder's stored problem only while that folder is in use. The two locks are
// taken one after the other, never together.
std::optional<std::string> Engine::recordings_folder_error() const {
  {
    std::shared_lock lock(config_mu_);
    if (config_.storage.recordings_dir) return std::nullopt;
  }
  std::optional<std::string> problem;
  {
    std::lock_guard lock(recordings_folder_mu_);
    problem = recordings_folder_problem_;
  }
  std::error_code ec;
  // The disk is asked again, since the folder may have appeared after the failed attempt; the
  // stored problem itself stays.
  if (!problem || fs::is_directory(default_recordings_dir(), ec)) return std::nullopt;
  return problem;
}

std::optional<std::string> Engine::check_recording_folder(const fs::path& folder) const {
  return storage::check_recording_folder(folder, free_space_);
}

fs::path Engine::session_dir(const std::string& id) const {
  return storage::recording_folder(*store_, default_recordings_dir(), id);
}

// Copies the choice under the lock and queries the disk after releasing it, so a slow drive does
// not hold up writers of the config.
storage::RecordingStorage Engine::recording_storage() const {
  std::optional<fs::path> chosen;
  {
    std::shared_lock lock(config_mu_);
    chosen = config_.storage.recordings_dir;
  }
  const fs::path folder = chosen ? *chosen : default_recordings_dir();
  std::error_code ec;
  return storage::RecordingStorage{folder.string(), !chosen.has_value(),
                                   fs::is_directory(folder, ec)};
}

// The config changes only after every check has passed, so a throw before that leaves the previous
// choice in force. Only the default folder is created on demand; a chosen one must already exist.
storage::RecordingStorage Engine::set_recordings_dir(const std::optional<std::string>& folder) {
  const fs::path fallback = default_recordings_dir();
  std::error_code ec;
  fs::path candidate;
  if (!folder) {
    fs::create_directories(fallback, ec);
    if (ec) fail_with_cause("Recording folder is unavailable: " + fallback.string(), ec);
    candidate = fallback;
  } else {
    candidate = *folder;
  }
  // Resolves symlinks and relative parts, and fails when the path does not exist, so what is
  // stored is absolute, as recording_folder requires of a root.
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) fail_with_cause("Recording folder is unavailable: " + candidate.string(), ec);
  if (!is_utf8(canonical.string())) throw zc_core::Error("The path is not valid UTF-8");
  if (auto refused = check_recording_folder(canonical)) throw zc_core::Error(*refused);

  // Prove that folders can be made here, as every recording will make one.
  const fs::path probe = canonical / (".harkwell-" + zc_core::new_id());
  const std::string unwritable = "Cannot write to the recording folder: " + canonical.string();
  // create_directory returns false without an error when the name is already taken, so that case
  // needs an error code of its own.
  if (!fs::create_directory(probe, ec) || ec) {
    fail_with_cause(unwritable, ec ? ec : std::make_error_code(std::errc::file_exists));
  }
  // Likewise, remove reports a missing probe as false with no error set.
  if (!fs::remove(probe, ec) || ec) {
    fail_with_cause(unwritable, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }

  // Picking the default folder by its path counts as no choice. If the default cannot be resolved,
  // for instance because it does not exist, the folder is stored as chosen.
  bool is_default = !folder.has_value();
  if (!is_default) {
    const fs::path default_canonical = fs::canonical(fallback, ec);
    is_default = !ec && default_canonical == canonical;
  }
  update_config([&](zc_core::config::Config& c) {
    if (is_default)
      c.storage.recordings_dir.reset();
    else
      c.storage.recordings_dir = canonical;
  });
  return recording_storage();
}

}  // namespace zc_engine
