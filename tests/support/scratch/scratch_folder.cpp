// Every test program works in an empty folder of its own: what a test writes into the working
// folder (a relative path, a dialog that starts there) lands there and nowhere in the source or
// build tree, and the program fails when anything is left in it at the end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class ScratchFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    before_ = fs::current_path(ec);
    std::string pattern = (fs::temp_directory_path() / "zc-cwd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "could not make the tests' working folder";
      return;
    }
    folder_ = pattern;
    fs::current_path(folder_, ec);
    if (ec) ADD_FAILURE() << "could not enter the tests' working folder: " << ec.message();
  }

  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    if (!before_.empty()) fs::current_path(before_, ec);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ec))
      left += "\n  " + fs::relative(entry.path(), folder_, ec).string();
    if (!left.empty())
      ADD_FAILURE() << "the tests left files in their working folder " << folder_ << ":" << left;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path before_;
  fs::path folder_;
};

[[maybe_unused]] ::testing::Environment* const kScratch =
    ::testing::AddGlobalTestEnvironment(new ScratchFolder);

}  // namespace
