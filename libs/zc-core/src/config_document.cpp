#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config_files.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/json.hpp"
#include "zc_core/json/finite.hpp"

namespace zc_core::config {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err) {
  throw IoError(std::error_code(err, std::system_category()));
}

std::string read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Creates the folder with its parents and makes it owner-only (the latter best effort).
void prepare_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw IoError(ec);
  (void)::chmod(dir.c_str(), 0700);
}

// Makes a completed rename survive a crash of the machine; best effort.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The folder part of a data folder path; "." for the empty path.
fs::path folder_of(const fs::path& data_dir) {
  return data_dir.empty() ? fs::path(".") : data_dir;
}

constexpr int kFirstStartRounds = 3;
constexpr int kMaxLinks = 40;

// The name that a first start creates for `file`: the file itself, or, when it is a symbolic link
// to nothing, the missing file at the end of the chain of links. Throws IoError.
fs::path creation_target(const fs::path& file) {
  fs::path at = file;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const fs::path link = fs::read_symlink(at, ec);
    if (ec) throw IoError(ec);
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  throw_errno(ELOOP);
}

// Writes `first` as the document to the name that `file` stands for, through a temporary file beside
// it and a rename that replaces nothing. Returns false, writing nothing, when a file took that name
// meanwhile. Throws IoError; a failure to create the target of a link names that target.
bool write_first_document(const fs::path& data_dir, const fs::path& file, const Config& first) {
  prepare_folder(folder_of(data_dir));
  const fs::path target = creation_target(file);
  fs::path tmp = target;
  tmp += ".tmp";
  try {
    write_private_file(tmp, first.to_document_text(), true);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        (void)::unlink(tmp.c_str());
        return false;
      }
      // File systems without the no-replace flag: the plain rename.
      if ((err != EINVAL && err != ENOSYS) || ::rename(tmp.c_str(), target.c_str()) != 0)
        throw_errno(err == EINVAL || err == ENOSYS ? errno : err);
    }
  } catch (const IoError& e) {
    if (target == file) throw;
    throw IoError(e.code(), "Cannot create " + target.string() + " (" + file.filename().string() +
                                " links to it): " + e.what());
  }
  sync_folder(folder_of(target.parent_path()));
  return true;
}

// Reads, checks and completes an existing document.
Config load_existing(const fs::path& file) {
  const json::Value doc = json::parse(read_whole_file(file), json::RepeatedKeys::kLastWins);
  Config config = json::from_value<Config>(doc);
  config.validate();
  const bool has_service = doc.is_object() ? doc.contains("service") : !doc.empty();
  if (!has_service) {
    bool keyed = !config.asr.key().empty();
    for (auto it = config.llm.providers.begin(); !keyed && it != config.llm.providers.end(); ++it)
      keyed = !it->second.key().empty();
    if (keyed) config.service.mode = "custom";
  }
  return config;
}

}  // namespace

std::string default_output_lang() {
  return "zh";
}

fs::path StorageConfig::default_recordings_dir(const fs::path& data_dir) {
  return data_dir / "audio";
}

void AutoStop::validate() const {
  if (silence_minutes > kMaxMinutes || max_minutes > kMaxMinutes)
    throw Error("Auto-stop times must be at most " + std::to_string(kMaxMinutes) + " minutes");
}

void Config::validate() const {
  if (storage.recordings_dir && !storage.recordings_dir->native().starts_with('/'))
    throw Error("The recording folder must be an absolute path");
  vad.validate();
  auto_stop.validate();
  bridge.validate();
  summary_tuning.validate();
  voiceprints.validate();
  local_asr.whisper.validate();
  asr.transport.validate();
  global_prompt.validate();
  // The document form writes such a number as null, which the next load refuses.
  if (const auto at = json::first_non_finite(*this)) throw Error(*at + " must be a finite number");
}

std::string Config::to_document_text() const {
  return json::to_pretty(*this);
}

Config Config::parse_document(std::string_view text) {
  return json::from_value<Config>(json::parse(text, json::RepeatedKeys::kLastWins));
}

Config Config::read_strict(std::string_view text) {
  return json::read<Config>(text);
}

Config Config::load_strict(const fs::path& data_dir) {
  return read_strict(read_whole_file(data_dir / "config.json"));
}

Config Config::load_or_init(const fs::path& data_dir, const Config& first) {
  const fs::path file = data_dir / "config.json";
  // Another first start may create the document between the look and the write; then that one
  // is read. Anything that keeps it changing after a few rounds is reported, not outwaited.
  for (int round = 0; round < kFirstStartRounds; ++round) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return load_existing(file);
    // Only a missing file is a first start; anything else must not be answered by overwriting
    // the user's settings.
    if (errno != ENOENT) throw_errno(errno);
    if (write_first_document(data_dir, file, first)) return first;
  }
  throw IoError(std::error_code(EEXIST, std::system_category()),
                file.string() + " kept appearing and disappearing while it was being created");
}

Config Config::load_or_init(const fs::path& data_dir) {
  return load_or_init(data_dir, Config{});
}

void Config::save(const fs::path& data_dir) const {
  validate();
  prepare_folder(folder_of(data_dir));
  const fs::path tmp = data_dir / "config.json.tmp";
  write_private_file(tmp, to_document_text(), true);
  if (::rename(tmp.c_str(), (data_dir / "config.json").c_str()) != 0) throw_errno(errno);
  sync_folder(folder_of(data_dir));
}

}  // namespace zc_core::config
