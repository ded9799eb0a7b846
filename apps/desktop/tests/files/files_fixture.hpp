#pragma once
// What the export tests share: a real engine in a temporary data folder, the application state
// over it with a scripted shell, and recordings with transcripts, reports and archived audio.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_test/engine_fixture.hpp"

namespace harkwell_desktop::files_testing {

// A shell whose dialogs answer from a script (a path, a URL, or none for cancel) and record what
// they were shown; the clipboard keeps the last text or refuses it.
class ScriptedShell final : public Shell {
 public:
  void apply_menus(l10n::Lang) override {}
  std::optional<TabRecording> tab_recording(const std::string&) override { return std::nullopt; }
  TabControlOutcome tab_control(const std::string&, const std::string&,
                                const nlohmann::json&) override {
    return TabControlOutcome::no_tab_recording;
  }
  std::optional<std::vector<std::string>> open_many(const OpenManyDialog&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> open_file(const OpenFileDialog&) override {
    return std::nullopt;
  }
  std::optional<std::string> save_file(const SaveFileDialog& dialog) override {
    std::lock_guard lock(mu);
    saves.push_back(dialog);
    return next();
  }
  std::optional<std::string> pick_folder(const FolderDialog& dialog) override {
    std::lock_guard lock(mu);
    folders.push_back(dialog);
    return next();
  }
  std::optional<std::filesystem::path> downloads_dir() override { return downloads; }
  bool copy_text(const std::string& text) override {
    std::lock_guard lock(mu);
    if (!accept_copy) return false;
    copied = text;
    return true;
  }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::filesystem::path cache_dir() override { return {}; }

  std::mutex mu;
  std::deque<std::optional<std::string>> answers;
  std::vector<SaveFileDialog> saves;
  std::vector<FolderDialog> folders;
  std::optional<std::filesystem::path> downloads;
  bool accept_copy = true;
  std::optional<std::string> copied;

 private:
  std::optional<std::string> next() {
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The names in a folder (to see that no temporary file stayed).
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The message err() gives for what `fn` throws, or "(no error)".
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return err(e);
  }
  return "(no error)";
}

struct Line {
  std::int64_t start_ms;
  std::int64_t end_ms;
  std::string text;
  std::optional<std::int64_t> speaker;
};

class FilesTest : public zc_engine::testing::EngineTest {
 protected:
  FilesTest();
  // Starts the engine with `output_lang`.
  void start_with_lang(const std::string& lang = "en");
  // A finished recording's rows with its title and, when given, the user's name.
  std::string add_recording(const std::string& title,
                            const std::optional<std::string>& name = std::nullopt,
                            zc_core::RecordingFormat format = {16000, 16});
  // Final transcript events; returns their ids.
  std::vector<std::string> add_lines(const std::string& id, const std::vector<Line>& lines);
  // Unnamed speakers 0..n-1 for the recording.
  void add_speakers(const std::string& id, int n);
  void add_report(const std::string& id, const std::string& body, bool is_final,
                  const std::optional<std::string>& model);
  // `seconds` of archived audio in 60 s segments: a ramp so that ranges differ.
  void add_audio(const std::string& id, int seconds, zc_core::RecordingFormat format = {16000, 16});

  zc_test::TempDir out_{"zc-files-out"};
  std::shared_ptr<ScriptedShell> shell_ = std::make_shared<ScriptedShell>();
  AppState state_;
};

}  // namespace harkwell_desktop::files_testing
