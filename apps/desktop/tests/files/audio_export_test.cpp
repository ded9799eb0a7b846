// The audio and document exports: proposed names, the engine's refusals before any dialog,
// evidence audio, the document formats, the archive's format kept, and a failed write.
#include <sys/resource.h>

#include <csignal>

#include "files_fixture.hpp"
#include "harkwell_desktop/recording_files/exports.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop::files_testing {
namespace {

namespace fs = std::filesystem;

// Builds the value from the highest byte down, so the bytes 80 BB 00 00 give 0xBB80 = 48000. The
// cast to unsigned char matters: where char is signed, a byte of 0x80 or more would sign-extend
// and set the upper bits. The string must hold at least four bytes from `at`, as the index isn't
// checked.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Each export takes its path from the scripted shell, given without an extension, and must return
// and write it with .wav added. The record of shown dialogs then tells which name, title and
// filter were proposed.
TEST_F(FilesTest, AudioExportsNameTheSelectionAndKeepTheFormat) {
  start_with_lang("fr");
  const auto id = add_recording("Call", std::string("Stand-up"));
  add_audio(id, 65);
  const auto wide = add_recording("Concert", std::nullopt, {48000, 24});
  add_audio(wide, 2, {48000, 24});
  const fs::path dir = out_.path();

  shell_->answers = {(dir / "all").string()};
  EXPECT_EQ(export_audio_now(state_, id, std::nullopt, std::nullopt), (dir / "all.wav").string());
  // The saved file has to equal the engine's own WAV image byte for byte, header included.
  EXPECT_EQ(read_file(dir / "all.wav"), [&] {
    const auto wav = engine_->audio_wav(id);
    return std::string(wav.begin(), wav.end());
  }());
  // The name given by the user wins over the recording's title, which is "Call" here.
  EXPECT_EQ(shell_->saves.back().file_name, "Stand-up.wav");
  EXPECT_EQ(shell_->saves.back().title, "Enregistrer l\u2019audio");
  EXPECT_EQ(shell_->saves.back().filter_name, "Audio WAV");

  shell_->answers = {(dir / "sel").string()};
  // A name of only spaces counts as no name, so the proposal falls back to "Stand-up" with the
  // range added; 3000 to 5000 ms becomes 00.03-00.05. The explicit title "T" replaces the French
  // default.
  EXPECT_EQ(export_recording_selection_now(state_, id, 3000, 5000, std::string("  "), "T"),
            (dir / "sel.wav").string());
  EXPECT_EQ(shell_->saves.back().file_name, "Stand-up (00.03-00.05).wav");
  EXPECT_EQ(shell_->saves.back().title, "T");
  // A 44-byte header, then 2 s of 16000 samples at two bytes each.
  EXPECT_EQ(fs::file_size(dir / "sel.wav"), 44u + 2 * 32000);
  EXPECT_EQ(selection_label(185000) + "-" + selection_label(270000), "03.05-04.30");
  // Minutes run on past the hour instead of wrapping: 3725000 ms is 3725 s, or 62 minutes and 5
  // seconds.
  EXPECT_EQ(selection_label(3725000) + "-" + selection_label(3730000), "62.05-62.10");

  shell_->answers = {(dir / "wide").string()};
  export_audio_now(state_, wide, std::string("w"), std::nullopt);
  const std::string wav = read_file(dir / "wide.wav");
  // In the 44-byte WAV header the sample rate starts at byte 24 and the bits per sample at byte
  // 34, so these two checks show that nothing was converted to 16 kHz or 16 bits.
  EXPECT_EQ(le32(wav, 24), 48000u);
  EXPECT_EQ(wav[34], 24);
  const auto engine_wav = engine_->audio_wav(wide);
  EXPECT_EQ(wav, std::string(engine_wav.begin(), engine_wav.end()));
  // The RIFF size at byte 4 leaves out the first eight bytes of the file, hence the + 8 to get the
  // whole length.
  EXPECT_EQ(wav.size() - 3 * 96000, le32(wav, 4) + 8 - 3 * 96000) << "2 s of 24-bit samples";
}

TEST_F(FilesTest, EngineRefusalsComeBeforeAnyDialog) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  add_audio(id, 5);
  const auto silent = add_recording("Silent");
  engine_->store()->set_status(silent, "stopped", "no_audio");
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The selections fail for different reasons: 2000 to 2000 is empty and -5 is negative, while
  // 6000 to 9000 is well formed but starts after the five archived seconds. "JSON" in capitals
  // shows that format names are matched by case.
  const std::vector<Case> cases = {
      {[&] { export_audio_now(state_, silent, {}, {}); }, "no audio detected"},
      {[&] { export_audio_now(state_, "missing", {}, {}); }, "Recording unavailable"},
      {[&] { export_recording_selection_now(state_, id, 2000, 2000, {}, {}); },
       "Invalid audio selection"},
      {[&] { export_recording_selection_now(state_, id, -5, 2000, {}, {}); },
       "Invalid audio selection"},
      {[&] { export_recording_selection_now(state_, id, 6000, 9000, {}, {}); },
       "No archived audio in this selection"},
      {[&] { export_document_now(state_, id, "JSON", {}, {}); }, "bad format"},
      {[&] { export_document_now(state_, "missing", "json", std::string("n"), {}); },
       "no session missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(c.call), c.message);
  }
  // The shell records a dialog before it answers, even with a cancel, so an empty list proves that
  // none was opened in any case above.
  EXPECT_TRUE(shell_->saves.empty());
  // A selection reaching past the archive gives the archived part.
  shell_->answers = {(out_ / "tail").string()};
  export_recording_selection_now(state_, id, 4000, 90000, {}, {});
  // Of 4000 to 90000 ms only the fifth second is archived, which is 16000 samples of two bytes.
  EXPECT_EQ(fs::file_size(out_ / "tail.wav"), 44u + 2 * 16000);
}

TEST_F(FilesTest, EvidenceAudioIsCappedAtThirtySeconds) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  add_audio(id, 70);
  const auto ids = add_lines(id, {{1000, 46000, "long", std::nullopt},
                                  {50000, 60000, "short", std::nullopt},
                                  {62000, 62000, "empty", std::nullopt}});
  // The line lasts 45 s, from 1000 to 46000 ms, and is cut to 30 s.
  EXPECT_EQ(load_evidence_audio_now(state_, id, ids[0]).size(), 44u + 2 * 16000 * 30);
  EXPECT_EQ(load_evidence_audio_now(state_, id, ids[1]).size(), 44u + 2 * 16000 * 10);
  // The position, 62 s, lies inside the 70 archived seconds, so it is the zero length that gets
  // refused.
  EXPECT_EQ(message_of([&] { load_evidence_audio_now(state_, id, ids[2]); }),
            "Invalid audio selection");
  // Corrected: the old event is superseded.
  zc_core::TranscriptEvent fixed;
  fixed.id = "fixed";
  fixed.session_id = id;
  fixed.start_ms = 50000;
  fixed.end_ms = 60000;
  fixed.state = "corrected";
  fixed.text = "fixed";
  fixed.engine = "test";
  engine_->store()->replace_range(id, 50000, 60000, {fixed}, "live");
  EXPECT_EQ(message_of([&] { load_evidence_audio_now(state_, id, ids[1]); }),
            "Evidence is no longer available");
  // An id that never existed gets the same message as a superseded one.
  EXPECT_EQ(message_of([&] { load_evidence_audio_now(state_, id, "unknown"); }),
            "Evidence is no longer available");
}

TEST_F(FilesTest, DocumentExportsByFormat) {
  start_with_lang("es");
  const auto id = add_recording("Call");
  add_lines(id, {{1000, 2000, "hola", std::nullopt}});
  const fs::path dir = out_.path();
  struct Case {
    std::string format;
    // The engine's number for the format, used to fetch the expected bytes; "md" and "markdown"
    // share 0.
    int index;
    std::string extension;
    std::string filter;
  };
  const std::vector<Case> cases = {{"md", 0, "md", "Markdown"},
                                   {"markdown", 0, "md", "Markdown"},
                                   {"srt", 1, "srt", "Subtítulos SubRip"},
                                   {"vtt", 2, "vtt", "Subtítulos WebVTT"},
                                   {"json", 3, "json", "JSON"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The format serves as the file's stem, so "md" and "markdown" are saved as md.md and
    // markdown.md and can be compared after the loop.
    shell_->answers = {(dir / c.format).string()};
    const auto saved = export_document_now(state_, id, c.format, std::nullopt, std::nullopt);
    EXPECT_EQ(saved, (dir / (c.format + "." + c.extension)).string());
    EXPECT_EQ(read_file(*saved), engine_->export_recording(id, c.index).bytes);
    EXPECT_EQ(shell_->saves.back().file_name, "Call." + c.extension);
    EXPECT_EQ(shell_->saves.back().filter_name, c.filter);
    EXPECT_EQ(shell_->saves.back().title, "Guardar transcripción");
  }
  EXPECT_EQ(read_file(dir / "md.md"), read_file(dir / "markdown.md"));
  // An empty answer stands for a cancelled dialog: the awaitable form returns no path and throws
  // nothing.
  shell_->answers = {std::nullopt};
  EXPECT_EQ(rt_.block_on(export_document(state_, id, "srt", std::nullopt, std::nullopt)),
            std::nullopt);
  EXPECT_EQ(message_of([&] {
              rt_.block_on(export_document(state_, id, "doc", std::nullopt, std::nullopt));
            }),
            "bad format");
}

// A file-size limit makes the write fail midway: the old file stays whole and no temporary file
// is left beside it.
TEST_F(FilesTest, FailedAudioWriteKeepsTheOldFile) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  add_audio(id, 10);
  const fs::path dir = out_.path();
  write_file(dir / "keep.wav", "previous export");
  shell_->answers = {(dir / "keep.wav").string()};
  // By default SIGXFSZ ends the process when a write passes the limit; once it is ignored, the
  // write fails with EFBIG, error 27, instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Ten seconds of audio take 320044 bytes, so 64 KiB stops the write partway. Only the soft limit
  // is lowered, because an unprivileged process couldn't raise the hard one again.
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // message_of catches the exception, so the old limit is put back before any check runs; it holds
  // for the whole process and would break other writes too.
  const std::string message = message_of([&] { export_audio_now(state_, id, {}, {}); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(message, "File too large (os error 27)");
  EXPECT_EQ(read_file(dir / "keep.wav"), "previous export");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.wav"});
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
