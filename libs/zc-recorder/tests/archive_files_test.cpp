/*
 * Checks cleanup, archive removal and free-space queries on real files in a temporary folder. The
 * cleanup and removal tests put names that must go beside names that must stay, call the function,
 * then compare the sorted listing of what is left. Refusals are checked by their error text.
 */
#include "zc_recorder/archive_files.hpp"

#include <fstream>

#include "archive_fixture.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace {

using namespace archive_test;
using zc_recorder::clean_partial;
using zc_recorder::remove_archive;

using ArchiveFilesTest = TempDirTest;

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ArchiveFilesTest, CleanPartialRemovesInterruptedWrites) {
  const fs::path dir = root_ / "rec";
  // The writer makes the folder itself and fails if it exists, so the test must not create it
  // first.
  zc_recorder::SegmentWriter w(dir, 0, 0, {16000, 16});
  // One second of audio is too short to complete a segment; finish() turns it into 000000.flac.
  w.push(std::vector<float>(16000, 0.1f));
  w.finish();
  touch(dir / "000001.flac.part");  // a write cut off by a crash
  touch(dir / "stray.part");
  touch(dir / "notes.txt");
  fs::create_directory(dir / "folder.part");
  clean_partial(dir);
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"000000.flac", "folder.part", "notes.txt"}));
  clean_partial(root_ / "missing");  // never fails
}

TEST_F(ArchiveFilesTest, RemoveArchiveDeletesOnlySegmentFiles) {
  const fs::path dir = root_ / "rec";
  fs::create_directory(dir);
  // The last four must stay: a foreign name, too few digits, a letter among the digits, and a
  // further suffix.
  for (const char* name : {"000000.flac", "000001.flac.part", "notes.txt", "12.flac", "00000a.flac",
                           "000002.flac.bak"}) {
    touch(dir / name);
  }
  // Named like a segment but a folder, so it stays as well.
  fs::create_directory(dir / "000003.flac");
  remove_archive(dir);
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"000002.flac.bak", "000003.flac", "00000a.flac",
                                                    "12.flac", "notes.txt"}));

  const fs::path only_segments = root_ / "clean";
  fs::create_directory(only_segments);
  touch(only_segments / "000000.flac");
  // Six digits are the minimum, not the exact length, so this one is deleted too. With nothing
  // else inside, the folder itself goes.
  touch(only_segments / "1234567.flac");
  remove_archive(only_segments);
  EXPECT_FALSE(fs::exists(only_segments));
}

TEST_F(ArchiveFilesTest, RemoveArchiveRefusesWhatIsNotAFolder) {
  const fs::path target = root_ / "real";
  fs::create_directory(target);
  touch(target / "000000.flac");
  // The link leads to a real archive, yet it is refused, and the segment behind it must survive.
  fs::create_directory_symlink(target, root_ / "link");
  touch(root_ / "file");
  EXPECT_EQ(error_of([&] { remove_archive(root_ / "link"); }), "Invalid recording archive");
  EXPECT_EQ(error_of([&] { remove_archive(root_ / "file"); }), "Invalid recording archive");
  EXPECT_TRUE(fs::exists(target / "000000.flac"));
  EXPECT_NE(error_of([&] { remove_archive(root_ / "missing"); }).find("No such file or directory"),
            std::string::npos);
}

TEST_F(ArchiveFilesTest, FreeSpace) {
  const auto free = zc_recorder::free_bytes(root_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(zc_recorder::free_bytes(root_ / "missing"));
  // The explicit length keeps the zero byte inside the path; a C string would end at "/tm".
  EXPECT_FALSE(zc_recorder::free_bytes(std::string("/tm\0p", 5)));
  // Free space that cannot be determined counts as enough.
  EXPECT_TRUE(zc_recorder::has_disk_reserve(root_ / "missing"));
  EXPECT_EQ(zc_recorder::has_disk_reserve(root_), *free >= zc_recorder::kDiskReserveBytes);
}

}  // namespace
