// Which profile an extension runs in: a scan of the profiles' extension storage for the marker the
// extension stored there, remembered per browser and marker.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "zc_local_api/chrome_profiles.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::chrome_profiles {

namespace fs = std::filesystem;

namespace {

// One buffer per scan, grown to the largest file read: files of a few MiB are read whole many
// times in a scan, and a fresh zero-filled buffer each time would cost as much as the search.
class FileBuffer {
 public:
  // The whole regular file, or none when it cannot be opened or read whole.
  std::optional<std::string_view> read(const fs::path& file, std::uintmax_t size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    std::size_t got = 0;
    bool ok = true;
    while (got < size) {
      const ssize_t n = ::read(fd, data_.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::string_view(data_.get(), got);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::uintmax_t capacity_ = 0;
};

bool storage_file_name(const std::string& name) {
  return name.size() >= 4 && (name.compare(name.size() - 4, 4, ".log") == 0 ||
                              name.compare(name.size() - 4, 4, ".ldb") == 0);
}

bool holds_marker(const fs::path& storage, std::string_view marker, FileBuffer& buffer) {
  std::error_code ec;
  fs::directory_iterator it(storage, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!storage_file_name(it->path().filename().string())) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec || size > ProfileResolver::kMaxStorageFile) continue;
    const auto bytes = buffer.read(it->path(), size);
    if (!bytes) continue;
    if (::memmem(bytes->data(), bytes->size(), marker.data(), marker.size()) != nullptr) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> scan(const fs::path& user_data, const std::vector<ChromeProfile>& list,
                                std::string_view extension_id, std::string_view marker) {
  FileBuffer buffer;
  for (const auto& profile : list) {
    const auto storage = user_data / profile.dir / "Local Extension Settings" / extension_id;
    if (holds_marker(storage, marker, buffer)) return profile.dir;
  }
  return std::nullopt;
}

std::optional<ChromeProfile> by_dir(const std::vector<ChromeProfile>& list,
                                    const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  for (const auto& p : list) {
    if (p.dir == *dir) return p;
  }
  return std::nullopt;
}

}  // namespace

ProfileResolver::ProfileResolver(Clock clock) : clock_(std::move(clock)) {}

std::optional<ChromeProfile> ProfileResolver::resolve(std::optional<std::string_view> bundle_id,
                                                      std::string_view extension_id,
                                                      std::string_view marker) {
  if (!is_profile_marker(marker) || !is_extension_id(extension_id)) return std::nullopt;
  const auto user_data = user_data_dir(bundle_id);
  if (!user_data) return std::nullopt;
  const auto profiles = read_profiles(*user_data);
  if (!profiles) return std::nullopt;

  const std::pair<std::string, std::string> key{user_data->string(), std::string(marker)};
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) entry = it->second;
  }
  if (entry) {
    // A found folder is final for the run; only its name is read again.
    if (entry->dir) return by_dir(profiles->profiles, entry->dir);
    if (clock_() - entry->stored < kMissRetry) return std::nullopt;
  }
  auto found = scan(*user_data, profiles->profiles, extension_id, marker);
  {
    std::lock_guard lock(mutex_);
    cache_[key] = Entry{found, clock_()};
  }
  return by_dir(profiles->profiles, found);
}

boost::asio::awaitable<std::optional<ChromeProfile>> resolve_blocking(
    std::shared_ptr<ProfileResolver> resolver, std::optional<std::string> bundle_id,
    std::string extension_id, std::string marker) {
  auto job = [resolver = std::move(resolver), bundle_id = std::move(bundle_id),
              extension_id = std::move(extension_id), marker = std::move(marker)]() noexcept {
    try {
      const std::optional<std::string_view> browser =
          bundle_id ? std::optional<std::string_view>(*bundle_id) : std::nullopt;
      return resolver->resolve(browser, extension_id, marker);
    } catch (...) {
      // A resolution that fails counts as no profile: the connection goes on without one.
      return std::optional<ChromeProfile>{};
    }
  };
  co_return co_await zc_runtime::blocking(zc_runtime::current_blocking_pool(), std::move(job));
}

}  // namespace zc_local_api::chrome_profiles
