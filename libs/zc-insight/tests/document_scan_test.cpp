/*
 * Scans real files in a temporary folder and compares the resulting document list, or the error
 * text, with what is expected. The fixture owns the folder and a store opened inside it; its
 * helpers write files, build absolute paths and turn documents or failures into strings.
 * scan_sources works without a store, while scan_and_remember and preview share page text through
 * one, looked up by content hash.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "zc_core/error.hpp"
#include "zc_insight/context_documents/sources.hpp"
#include "zc_store/store.hpp"
#include "zc_test/documents.hpp"

namespace zc_insight::context_documents {
namespace {

namespace fs = std::filesystem;
using zc_core::context::ContextDocument;

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  // Copies the old value into a string before the change, since setenv may invalidate the pointer
  // that getenv returned. A null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Not a copy: the name must outlive the guard, because the destructor reads it again.
  const char* name_;
  std::optional<std::string> old_;
};

class Sources : public ::testing::Test {
 protected:
  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  fs::path write(const std::string& relative, const std::string& text) const {
    return dir_.write(relative, text);
  }
  // A successful scan returns a marker that equals none of the expected messages, so it shows up
  // as a mismatch. Exceptions of other types pass through.
  std::string failure(const std::vector<std::string>& sources) const {
    try {
      scan_sources(sources);
    } catch (const zc_core::Error& e) {
      return e.what();
    }
    return "(scanned)";
  }
  // "name status error" of each document.
  static std::vector<std::string> summary(const std::vector<ContextDocument>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs)
      out.push_back(d.name + " " + d.status + (d.error ? " " + *d.error : ""));
    return out;
  }

  // Declared before store_, whose initializer calls path() and so needs the folder. Destruction
  // runs in reverse, so the store handle is given up before the folder.
  zc_test::TempDir dir_;
  std::shared_ptr<zc_store::Store> store_ = zc_store::Store::open(path("zc.db"));
};

TEST_F(Sources, APickedFolderYieldsItsSupportedVisibleFiles) {
  write("Docs/plan.md", "# Plan\nShip it");
  write("Docs/2024/plan.md", "Older plan");
  write("Docs/.hidden.md", "hidden");
  write("Docs/.cache/x.md", "hidden folder");
  write("Docs/notes.rtf", "unsupported");
  // White space alone in a supported type: the file is listed as unavailable instead of being left
  // out.
  write("Docs/blank.txt", "  \n ");
  write("outside.md", "outside");
  fs::create_symlink(path("outside.md"), path("Docs/link.md"));

  // The space and newline around the path are trimmed before it is used.
  const auto docs = scan_sources({" " + path("Docs") + "\n"});
  EXPECT_EQ(summary(docs),
            (std::vector<std::string>{"Docs/2024/plan.md ready",
                                      "Docs/blank.txt unavailable No selectable text found",
                                      "Docs/plan.md ready"}));
  const ContextDocument& plan = docs[2];
  // The id comes from the absolute path and the hash from the contents, so an edit changes the
  // hash but keeps the id.
  EXPECT_EQ(plan.id, digest(path("Docs/plan.md")));
  EXPECT_EQ(plan.path, path("Docs/plan.md"));
  EXPECT_EQ(plan.hash, digest("# Plan\nShip it"));
  EXPECT_FALSE(plan.error);
  EXPECT_FALSE(docs[1].hash);
  EXPECT_EQ(docs[1].id, digest(path("Docs/blank.txt")));
}

TEST_F(Sources, PickedFilesAndLinks) {
  write("A/x.md", "x");
  write("A/.hidden.md", "hidden but picked");
  write("target.md", "target");
  write("picked.rtf", "rtf");
  fs::create_symlink(path("target.md"), path("pick.md"));

  // A file reached twice is listed once and the later source names it: folder then file gives
  // x.md, file then folder gives A/x.md.
  EXPECT_EQ(summary(scan_sources({path("A"), path("A/x.md")})),
            (std::vector<std::string>{"x.md ready"}));
  EXPECT_EQ(summary(scan_sources({path("A/x.md"), path("A")})),
            (std::vector<std::string>{"A/x.md ready"}));
  // Hidden files are skipped only while walking a folder; picking one directly includes it.
  EXPECT_EQ(summary(scan_sources({path("A/.hidden.md")})),
            (std::vector<std::string>{".hidden.md ready"}));
  // A picked link takes the name and path of its target, unlike the link inside a folder above,
  // which is skipped.
  const auto linked = scan_sources({path("pick.md")});
  EXPECT_EQ(summary(linked), (std::vector<std::string>{"target.md ready"}));
  EXPECT_EQ(linked[0].path, path("target.md"));
  EXPECT_EQ(summary(scan_sources({path("missing.md"), path("picked.rtf")})),
            (std::vector<std::string>{
                "missing.md unavailable Source is missing, unreadable or unsupported",
                "picked.rtf unavailable Source is missing, unreadable or unsupported"}));
}

TEST_F(Sources, DocumentsAreSortedByNameThenId) {
  write("B.md", "b");
  write("A.md", "a");
  write("one/same.md", "1");
  write("two/same.md", "2");
  const auto docs =
      scan_sources({path("B.md"), path("A.md"), path("one/same.md"), path("two/same.md")});
  ASSERT_EQ(summary(docs), (std::vector<std::string>{"A.md ready", "B.md ready", "same.md ready",
                                                     "same.md ready"}));
  // Ids are path digests, so the expected order of the two folders is not obvious; only the
  // ascending order is checked.
  EXPECT_LT(docs[2].id, docs[3].id);
}

TEST_F(Sources, SourcePathsMustBeAbsoluteOrInTheHomeFolder) {
  write("home/Notes/n.md", "note");
  {
    // The inner scope restores HOME before the guard below unsets it.
    ScopedEnv home("HOME", path("home").c_str());
    EXPECT_EQ(summary(scan_sources({"~/Notes"})), (std::vector<std::string>{"Notes/n.md ready"}));
    // The first source is valid, so one bad entry is enough to fail the whole scan.
    for (const std::string bad : {"~", "Notes", "", "  ", "~user/Notes"})
      EXPECT_EQ(failure({path("home/Notes"), bad}), "Enter an absolute file or folder path") << bad;
  }
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(failure({"~/Notes"}), "Home folder unavailable");
}

TEST_F(Sources, ScanLimits) {
  // The count is checked before the paths: 41 relative paths fail on the number, 40 get through to
  // the path error.
  EXPECT_EQ(failure(std::vector<std::string>(41, "relative")), "Select up to 40 context sources");
  EXPECT_EQ(failure(std::vector<std::string>(40, "relative")),
            "Enter an absolute file or folder path");

  for (int i = 0; i < 101; ++i) write("many/" + std::to_string(i) + ".txt", "t");
  EXPECT_EQ(failure({path("many")}), "Select up to 100 context documents");
  // One file here plus 99 below makes exactly 100, which is still accepted.
  write("hundred/missing-counts-too.md", "x");
  for (int i = 0; i < 99; ++i) write("hundred/" + std::to_string(i) + ".txt", "t");
  EXPECT_EQ(scan_sources({path("hundred")}).size(), 100u);
  // A missing source also becomes a document, so 100 files and this one make 101.
  EXPECT_EQ(failure({path("hundred"), path("nothing-here.md")}),
            "Select up to 100 context documents");

  for (int i = 0; i < 5; ++i)
    write("text/" + std::to_string(i) + ".txt", std::string(900'000, 'a'));
  EXPECT_EQ(failure({path("text")}), "Context project has too much extracted text");

  // Hidden entries are skipped but counted.
  fs::create_directory(path("crowded"));
  // The temporary stream creates an empty file and closes it at once, so handles do not pile up.
  for (int i = 0; i < 10'000; ++i) std::ofstream(path("crowded/." + std::to_string(i)));
  EXPECT_EQ(failure({path("crowded")}), "Context folder has too many entries");
}

TEST_F(Sources, ScanAndRememberCachesPagesThatPreviewsUse) {
  write("doc.md", "# One\nfirst\n# Two\nsecond");
  write("fresh.txt", "fresh text");
  const auto docs = scan_and_remember(*store_, {path("doc.md")});
  ASSERT_EQ(docs.size(), 1u);
  // Markdown is split at its headings, and the heading text becomes the page's locator.
  EXPECT_EQ(
      store_->context_document_text(*docs[0].hash),
      R"([{"locator":"One","text":"# One\nfirst\n"},{"locator":"Two","text":"# Two\nsecond"}])");
  // The blank line comes from joining the pages with a newline after the one that ends the first
  // page.
  EXPECT_EQ(preview(*store_, docs[0]), "# One\nfirst\n\n# Two\nsecond");

  // A changed file still previews from the cache; without a cache entry it fails.
  const auto uncached = scan_sources({path("fresh.txt")});
  write("doc.md", "changed");
  write("fresh.txt", "changed");
  EXPECT_EQ(preview(*store_, docs[0]), "# One\nfirst\n\n# Two\nsecond");
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          preview(*store_, uncached[0]);
        } catch (const zc_core::Error& e) {
          EXPECT_STREQ(e.what(), "Source contents changed");
          throw;
        }
      },
      zc_core::Error);

  // An unreadable cache record counts as nothing cached: the file is read again.
  write("again.txt", "again");
  const auto again = scan_sources({path("again.txt")});
  store_->save_context_document_text(*again[0].hash, "not json");
  EXPECT_EQ(preview(*store_, again[0]), "again");

  ContextDocument none = again[0];
  none.hash.reset();
  EXPECT_THROW(preview(*store_, none), zc_core::Error);
}

TEST_F(Sources, APreviewHoldsTheFirst4000Characters) {
  std::string text;
  // Alternates one-byte and two-byte characters, which makes a limit counted in bytes give a
  // different result from one counted in characters.
  for (int i = 0; i < 5000; ++i) text += (i % 2 ? "é" : "a");
  write("long.txt", text);
  const auto docs = scan_sources({path("long.txt")});
  const std::string shown = preview(*store_, docs[0]);
  EXPECT_EQ(shown, text.substr(0, 6000));  // 2000 one-byte and 2000 two-byte characters
  // scan_sources had no store to write to, so it was the preview that cached the pages.
  EXPECT_TRUE(store_->context_document_text(*docs[0].hash));
}

}  // namespace
}  // namespace zc_insight::context_documents
