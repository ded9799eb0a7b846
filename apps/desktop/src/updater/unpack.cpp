/*
 * Reads a .tar.gz package held in memory with libarchive and puts its contents in place of the
 * installation. unpack_and_swap extracts into a marked folder beside the installation, exchanges
 * the two in one rename and parks the old one in another marked folder, which remove_leftovers
 * deletes later. package_version reads the version from the package's own marker without writing
 * to disk. Until the exchange succeeds the installation is left as it was.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "harkwell_desktop/updater/install_folder.hpp"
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

// Callers pass the archive whose error text explains the failure, or null when the refusal is this
// code's own. The text is copied before unwinding frees the archive.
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
  // The <= lets "bin/" end with one empty piece, which passes. In "lib/../x" the second piece is
  // ".." and fails, while "a..b" is an ordinary name.
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// Made in the installation's parent because a rename cannot cross file systems. For /opt/harkwell
// and "update" the result looks like /opt/.harkwell.update-a1B2c3: mkdtemp fills in the six X in
// place.
fs::path fresh_folder(const fs::path& beside, const std::string& kind) {
  std::string pattern =
      (beside.parent_path() / ("." + beside.filename().string() + "." + kind + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw zc_core::Error("could not make a folder beside the installation: " +
                         std::error_code(errno, std::system_category()).message());
  return pattern;
}

// Throws on the first result other than ARCHIVE_OK or the end, warnings included, and leaves what
// is already written for the caller to remove.
void unpack(std::string_view package, const fs::path& into) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // These flags keep times and modes, and make libarchive itself refuse ".." and writes through
  // symlinks, in addition to the name check below.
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
    // An entry without a name counts as empty and is skipped; "././bin/x" becomes "bin/x".
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.empty() || name == ".") continue;  // the folder itself
    if (!safe_name(name)) fail("unsafe name in the package", nullptr);
    archive_entry_set_pathname(entry, (base + name).c_str());
    // A hard link names its target by its path within the package, so it needs the same check and
    // prefix as the entry; without the prefix it would be looked up from the working directory.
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
      // Each block comes with its offset, so gaps in a sparse file stay in place.
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) fail("read", in.get());
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        fail("write", out.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail("write", out.get());
  }
  // Closing applies folder modes and times that libarchive holds back until the contents are
  // written, so its result counts too.
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail("write", out.get());
}

// Marks a folder made beside the installation as this updater's own: only folders holding it,
// naming this installation, are ever removed by the clean-up.
constexpr char kLeftoverMarker[] = ".harkwell-update-leftover";

void mark_leftover(const fs::path& folder, const fs::path& install_dir) {
  std::ofstream out(folder / kLeftoverMarker, std::ios::binary | std::ios::trunc);
  out << install_dir.string();
  // Closing flushes the buffer, so that a full disk shows in the check below.
  out.close();
  if (!out) throw zc_core::Error("could not mark a folder beside the installation");
}

// Needs a real folder with a real marker file, neither of them a symlink, and a text equal to the
// whole install path. Leftovers of another installation in the same parent do not match.
bool our_leftover(const fs::path& folder, const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  const fs::path marker = folder / kLeftoverMarker;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return false;
  std::ifstream in(marker, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == install_dir.string();
}

}  // namespace

// Walks the headers up to the first regular file named like the marker at the package's root;
// other entries are passed over unread.
std::string package_version(std::string_view package) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    fail("not a .tar.gz", in.get());
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) fail("unreadable entry", in.get());
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name != kInstallMarker || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string text;
    char block[256];
    for (;;) {
      const la_ssize_t n = archive_read_data(in.get(), block, sizeof block);
      if (n < 0) fail("read", in.get());
      if (n == 0) break;
      text.append(block, static_cast<std::size_t>(n));
      // marker_version uses just the first line, so a huge marker need not be read to its end.
      if (text.size() > 4096) break;
    }
    try {
      return marker_version(text);
    } catch (const zc_core::Error&) {
      throw zc_core::Error("the update package's " + std::string(kInstallMarker) +
                           " names no version");
    }
  }
  throw zc_core::Error("the update package names no version (it has no " +
                       std::string(kInstallMarker) + ")");
}

// Returns the marked folder that holds the old installation as "app": the "old" one, or the
// staging one if the move into it failed.
fs::path unpack_and_swap(std::string_view package, const fs::path& install_dir) {
  const fs::path outer = fresh_folder(install_dir, "update");
  // The package goes one level down, so the leftover marker in the outer folder does not become
  // part of the installation.
  const fs::path staging = outer / "app";
  try {
    mark_leftover(outer, install_dir);
    // The umask shapes this folder's mode and unpack skips the package's entry for the folder
    // itself, hence the chmod afterwards.
    fs::create_directory(staging);
    unpack(package, staging);
    ::chmod(staging.c_str(), 0755);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(outer, ec);
    throw;
  }
  // Both folders must exist and lie on one file system. They trade names in one step, so there is
  // no moment without an installation at the path.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(),
                RENAME_EXCHANGE) != 0) {
    // Saved first, since remove_all may overwrite errno.
    const std::error_code ec(errno, std::system_category());
    std::error_code ignored;
    fs::remove_all(outer, ignored);
    throw zc_core::Error("could not put the update in place: " + ec.message());
  }
  // The exchanged folder holds the old installation now; it goes at the next start. Nothing may
  // fail from here on: the update is in place, and the marked folder is cleaned up either way.
  try {
    const fs::path old = fresh_folder(install_dir, "old");
    mark_leftover(old, install_dir);
    fs::rename(staging, old / "app");
    std::error_code ec;
    fs::remove_all(outer, ec);
    return old;
  } catch (const std::exception&) {
    return outer;
  }
}

// Must not run while unpack_and_swap works on the same installation: its staging folder already
// has the name and the marker that are looked for here.
void remove_leftovers(const fs::path& install_dir) {
  const std::string update = "." + install_dir.filename().string() + ".update-";
  const std::string old = "." + install_dir.filename().string() + ".old-";
  std::error_code ec;
  // With the error code given, a parent that cannot be opened yields no entries instead of a
  // throw.
  for (const auto& e : fs::directory_iterator(install_dir.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(update, 0) != 0 && name.rfind(old, 0) != 0) continue;
    if (!our_leftover(e.path(), install_dir)) continue;
    std::error_code ignored;
    fs::remove_all(e.path(), ignored);
  }
}

}  // namespace harkwell_desktop::updater
