// Turning a project's picked sources into its documents.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "document_errors.hpp"
#include "unicode_text.hpp"
#include "zc_core/error.hpp"
#include "zc_insight/context_documents/sources.hpp"

namespace zc_insight::context_documents {

namespace {

using detail::fail;
using detail::fail_os;

namespace fs = std::filesystem;
using zc_core::context::ContextDocument;

constexpr std::string_view kUnusableSource = "Source is missing, unreadable or unsupported";

[[noreturn]] void too_many_entries() {
  fail("Context folder has too many entries");
}

// The name is what the user sees: picking "/a/docs" gives "docs", and a file found in it gives
// "docs/x.md".
struct Item {
  fs::path path;
  std::string name;
  bool picked = false;  // named by the user rather than found in a folder
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The path of a source: trimmed, "~/" expanded to the home folder; must be absolute.
fs::path source_path(const std::string& source) {
  const std::string_view trimmed = zc_insight::detail::trim_space(source);
  fs::path path;
  // A lone "~" or "~name/x" is not expanded. It stays a relative path and is refused below.
  if (trimmed.size() >= 2 && trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) fail("Home folder unavailable");
    path = fs::path(home) / fs::path(std::string(trimmed.substr(2)));
  } else {
    path = fs::path(std::string(trimmed));
  }
  if (!path.is_absolute()) fail("Enter an absolute file or folder path");
  std::error_code ec;
  // Resolving links matters because read_document refuses a path that is not canonical. A failure
  // is not an error here: the path is kept as typed, so that a missing source can still be listed
  // as unavailable.
  if (auto canonical = fs::canonical(path, ec); !ec) path = std::move(canonical);
  return path;
}

// The last component of `path` (ignoring empty and "." ones) when it is a name in UTF-8.
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // "/" has no component at all and also gives nothing, in which case scan_sources falls back to
  // the text as entered.
  if (!last || *last == ".." || zc_insight::detail::invalid_utf8_at(*last)) return std::nullopt;
  return last;
}

// The id is the digest of the path's raw bytes, so it stays the same when the contents change. The
// path member is made valid UTF-8 and may therefore differ from those bytes.
ContextDocument document(const fs::path& path, std::string name, std::string status,
                         std::optional<std::string> error, std::optional<std::string> hash) {
  ContextDocument d;
  d.id = digest(path.native());
  d.name = std::move(name);
  d.path = zc_insight::detail::valid_utf8(path.native());
  d.status = std::move(status);
  d.error = std::move(error);
  d.hash = std::move(hash);
  return d;
}

// Walks the picked sources and their folders with an explicit stack instead of recursion. Trouble
// with a single file becomes an "unavailable" document, while exceeding a limit throws and ends
// the whole scan. The result is moved out at the end, so one object serves one run.
class Scan {
 public:
  std::vector<ContextDocument> run(std::vector<Item> stack) {
    stack_ = std::move(stack);
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      // Counts items taken from the stack as well as folder entries read in list(). A folder with
      // three supported files costs 1 + 3 + 3 = 7.
      if (++items_ > kMaxScanItems) too_many_entries();
      // The last source pushed is taken first, so if "/a" and then "/a/x.md" are picked, the file
      // is listed as "x.md" and skipped when found again through the folder.
      if (!visited_.insert(item.path.native()).second) continue;
      visit(item);
    }
    // Folders are read in no particular order, so sorting makes the result repeatable. The id
    // settles equal names.
    std::stable_sort(documents_.begin(), documents_.end(), [](const auto& a, const auto& b) {
      return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    return std::move(documents_);
  }

 private:
  void visit(const Item& item) {
    struct stat st {};
    // lstat does not follow links, so a link counts as neither folder nor file. Whatever cannot be
    // used is reported if the user picked it and silently passed over if it was found in a folder.
    if (::lstat(item.path.c_str(), &st) != 0) {
      if (item.picked) add(unavailable(item.path, item.name, std::string(kUnusableSource)));
    } else if (S_ISDIR(st.st_mode)) {
      list(item);
    } else if (S_ISREG(st.st_mode) && supported(item.path)) {
      extract(item);
    } else if (item.picked) {
      add(unavailable(item.path, item.name, std::string(kUnusableSource)));
    }
  }

  void list(const Item& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.path.c_str()));
    if (!dir) {
      add(unavailable(folder.path, folder.name, detail::os_text(errno)));
      return;
    }
    while (true) {
      // readdir returns null both at the end and on an error. Clearing errno before each call is
      // what tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) fail_os(errno);
        return;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++items_ > kMaxScanItems) too_many_entries();
      if (name.starts_with('.') || zc_insight::detail::invalid_utf8_at(name)) continue;
      const fs::path path = folder.path / std::string(name);
      bool is_dir = entry->d_type == DT_DIR, is_file = entry->d_type == DT_REG;
      // Some file systems do not report the entry type. The lookup does not follow links, so they
      // are left out here just as when the type is known.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          fail_os(errno);
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
      }
      if (!is_dir && !(is_file && supported(path))) continue;
      // Each queued item is counted again when taken from the stack. Once the count so far plus
      // the queue reaches the limit, one more push is bound to exceed it, so the scan stops now
      // and the queue stays bounded.
      if (items_ + stack_.size() >= kMaxScanItems) too_many_entries();
      stack_.push_back(Item{path, folder.name + "/" + std::string(name), false});
    }
  }

  void extract(const Item& item) {
    ExtractedDocument doc;
    try {
      doc = read_document(item.path, std::nullopt);
    } catch (const std::exception& e) {
      add(unavailable(item.path, item.name, e.what()));
      return;
    }
    for (const auto& page : doc.pages) text_bytes_ += page.text.size();
    // Outside the try block on purpose of scope: this limit covers the project, so it ends the
    // scan instead of marking one document. The text is only measured here; the document keeps
    // just its hash.
    if (text_bytes_ > kMaxProjectTextBytes) fail("Context project has too much extracted text");
    add(document(item.path, item.name, "ready", std::nullopt, std::move(doc.hash)));
  }

  void add(ContextDocument document) {
    documents_.push_back(std::move(document));
    // Unavailable documents count towards this limit too.
    if (documents_.size() > kMaxDocuments) fail("Select up to 100 context documents");
  }

  std::vector<Item> stack_;
  std::unordered_set<std::string> visited_;
  std::vector<ContextDocument> documents_;
  std::size_t items_ = 0;
  std::size_t text_bytes_ = 0;
};

}  // namespace

ContextDocument unavailable(const fs::path& path, std::string name, std::string error) {
  return document(path, std::move(name), "unavailable", std::move(error), std::nullopt);
}

std::vector<ContextDocument> scan_sources(const std::vector<std::string>& sources) {
  if (sources.size() > kMaxSources) fail("Select up to 40 context sources");
  std::vector<Item> stack;
  for (const auto& source : sources) {
    fs::path path = source_path(source);
    std::string name = last_name(path).value_or(source);
    stack.push_back(Item{std::move(path), std::move(name), true});
  }
  return Scan().run(std::move(stack));
}

}  // namespace zc_insight::context_documents
