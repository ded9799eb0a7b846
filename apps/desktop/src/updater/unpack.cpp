#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "harkwell_desktop/updater/package.hpp"

namespace harkwell_desktop::updater {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void fail(const std::string& what, archive* a) {
  std::string message = "could not unpack the update: " + what;
  if (a != nullptr && archive_error_string(a) != nullptr)
    message += ": " + std::string(archive_error_string(a));
  throw zc_core::Error(message);
}

// A name inside the package: relative, no "..", nothing that climbs out of the folder.
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

fs::path fresh_folder(const fs::path& beside, const std::string& kind) {
  std::string pattern =
      (beside.parent_path() / ("." + beside.filename().string() + "." + kind + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw zc_core::Error("could not make a folder beside the installation: " +
                         std::error_code(errno, std::system_category()).message());
  return pattern;
}

void unpack(std::string_view package, const fs::path& into) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    fail("not a .tar.gz", in.get());
  const std::string base = into.string() + "/";
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) fail("unreadable entry", in.get());
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.empty() || name == ".") continue;  // the folder itself
    if (!safe_name(name)) fail("unsafe name in the package", nullptr);
    archive_entry_set_pathname(entry, (base + name).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      std::string target = link;
      while (target.rfind("./", 0) == 0) target.erase(0, 2);
      if (!safe_name(target)) fail("unsafe link in the package", nullptr);
      archive_entry_set_hardlink(entry, (base + target).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) fail("write", out.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) fail("read", in.get());
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        fail("write", out.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail("write", out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail("write", out.get());
}

}  // namespace

fs::path unpack_and_swap(std::string_view package, const fs::path& install_dir) {
  const fs::path staging = fresh_folder(install_dir, "update");
  try {
    unpack(package, staging);
    ::chmod(staging.c_str(), 0755);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(),
                RENAME_EXCHANGE) != 0) {
    const std::error_code ec(errno, std::system_category());
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw zc_core::Error("could not put the update in place: " + ec.message());
  }
  // The exchanged folder holds the old installation now; it goes at the next start.
  const fs::path old = fresh_folder(install_dir, "old");
  std::error_code ec;
  fs::rename(staging, old / "app", ec);
  return ec ? staging : old;
}

void remove_leftovers(const fs::path& install_dir) {
  const std::string update = "." + install_dir.filename().string() + ".update-";
  const std::string old = "." + install_dir.filename().string() + ".old-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(install_dir.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(update, 0) == 0 || name.rfind(old, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(e.path(), ignored);
    }
  }
}

}  // namespace harkwell_desktop::updater
