// Export paths beside what they are built on. Peak RSS is the process's high-water mark after
// each benchmark (ru_maxrss), so run one benchmark per process to read it for that one.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <pango/pangocairo.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "harkwell_desktop/recording_files/exports.hpp"
#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/recording_files/writers.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_store/store.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace harkwell_desktop;

// Linux reports ru_maxrss in KiB, so 204,800 comes out as 200. The value never falls, and set-up
// done before the timed loop counts towards it too.
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// 2,500 events, about 355 k characters, a third Chinese or Japanese.
std::vector<std::string> transcript_lines_3h() {
  std::vector<std::string> lines;
  for (int i = 0; i < 2500; ++i) {
    // One line every four seconds. The last one, i = 2499, is at 9,996 seconds and is stamped
    // [166:36]: minutes are not carried into hours, and %02d sets only a minimum width.
    const int s = i * 4;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d] ", s / 60, s % 60);
    std::string line = stamp;
    if (i % 3 == 2)
      line += "说话人 2: 我们讨论了下个季度的预算和时间表，包括招聘、差旅和三月到期的供应商合同，"
              "还有会议安排。次の四半期の予算と日程について話し合いました。";
    else
      line += "Speaker 1: We reviewed the budget and the schedule for the next quarter, including "
              "hiring, travel and the supplier contracts that end in March, and agreed on owners.";
    lines.push_back(line);
  }
  return lines;
}

// Puts a newline between lines but none after the last: "a" and "b" give "a\nb". The list must not
// be empty, because pop_back needs a character to remove.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  out.pop_back();
  return out;
}

zc_test::TempDir& scratch() {
  // Created once and never destroyed, so its path stays valid until the process ends, whatever the
  // order in which statics are destroyed.
  static zc_test::TempDir* d = new zc_test::TempDir("zc-files-bench");
  return *d;
}

void BM_PdfExport(benchmark::State& state) {
  const std::string text = joined(transcript_lines_3h());
  const fs::path out = scratch() / "t.pdf";
  for (auto _ : state) recording_files::write_text(out, recording_files::TextFormat::Pdf, "Call - Transcript", text);
  state.counters["chars"] = static_cast<double>(text.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The floor: one Pango layout per line drawn by cairo into a PDF, no pagination checks, no
// temporary file.
void BM_PangoCairoLines(benchmark::State& state) {
  auto lines = transcript_lines_3h();
  // The title and a blank line go in front, so this draws the same heading text that write_text
  // receives as its title.
  lines.insert(lines.begin(), {"Call - Transcript", ""});
  const fs::path out = scratch() / "bare.pdf";
  for (auto _ : state) {
    // An A4 page in points. The surface is created anew in each iteration, so every round writes a
    // whole file.
    cairo_surface_t* surface = cairo_pdf_surface_create(out.c_str(), 595, 842);
    cairo_t* cr = cairo_create(surface);
    PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_update_context(cr, ctx);
    PangoFontDescription* font = pango_font_description_from_string("Helvetica");
    // An absolute size is in device units, here points, and so does not depend on the font map's
    // resolution.
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    double y = 0;
    for (const auto& l : lines) {
      PangoLayout* layout = pango_layout_new(ctx);
      pango_layout_set_font_description(layout, font);
      // 595 less a margin of 50 on either side leaves 495. Pango measures in units of
      // 1/PANGO_SCALE, hence the factor.
      pango_layout_set_width(layout, 495 * PANGO_SCALE);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_text(layout, l.data(), static_cast<int>(l.size()));
      int h = 0;
      pango_layout_get_size(layout, nullptr, &h);
      if (y + h / PANGO_SCALE > 742) {
        cairo_show_page(cr);
        y = 0;
      }
      cairo_move_to(cr, 50, 50 + y);
      pango_cairo_show_layout(cr, layout);
      y += static_cast<double>(h) / PANGO_SCALE;
      g_object_unref(layout);
    }
    cairo_show_page(cr);
    pango_font_description_free(font);
    g_object_unref(ctx);
    // The context holds a reference to the surface, and the PDF is completed once the last
    // reference is gone. Both calls therefore belong inside the timed loop.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Pdftotext(benchmark::State& state) {
  const fs::path in = scratch() / "t.pdf";
  // Writes its own input before the loop, so this benchmark also works when it is run alone.
  recording_files::write_text(in, recording_files::TextFormat::Pdf, "Call - Transcript",
                              joined(transcript_lines_3h()));
  const std::string cmd = "pdftotext '" + in.string() + "' /dev/null";
  // Each round starts a shell and the tool, so process start-up is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

void BM_DocxExport(benchmark::State& state) {
  const std::string text = joined(transcript_lines_3h());
  const fs::path out = scratch() / "t.docx";
  for (auto _ : state) recording_files::write_text(out, recording_files::TextFormat::Docx, "Call - Transcript", text);
}

// `zip -0 -X` of the same three parts.
void BM_Zip0(benchmark::State& state) {
  const fs::path dir = scratch() / "parts";
  // The part names contain folders, and an ofstream does not create them.
  fs::create_directories(dir / "_rels");
  fs::create_directories(dir / "word");
  const std::string zip = recording_files::docx("Call - Transcript", joined(transcript_lines_3h()));
  // The parts as the document holds them (stored entries: the bytes follow each local header).
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // A local header is 30 bytes long, with the name's length at offset 26 and the stored size at
    // offset 18, both little-endian. The walk relies on headers without an extra field, so that
    // the data directly follows the name.
    const auto name_len = static_cast<unsigned char>(zip[at + 26]) | (static_cast<unsigned char>(zip[at + 27]) << 8);
    std::uint32_t size = 0;
    // Reads from the highest byte down: F4 01 00 00 becomes 0x1F4, or 500.
    for (int b = 3; b >= 0; --b) size = (size << 8) | static_cast<unsigned char>(zip[at + 18 + b]);
    const std::string name = zip.substr(at + 30, name_len);
    // The temporary stream closes at the end of this statement, so each part is complete on disk
    // before zip reads it.
    std::ofstream(dir / name, std::ios::binary) << zip.substr(at + 30 + name_len, size);
    // With the 19-character name [Content_Types].xml and 500 bytes of data, the next header is at
    // 30 + 19 + 500 = 549.
    at += 30 + name_len + size;
  }
  // The old archive is removed first, because zip would otherwise update it instead of writing a
  // new one. The quotes keep the shell from reading the brackets as a pattern, and the cd makes
  // the entry names relative.
  const std::string cmd = "cd '" + dir.string() +
                          "' && rm -f ../z.docx && zip -q -0 -X ../z.docx '[Content_Types].xml' "
                          "_rels/.rels word/document.xml";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

// An engine over a temporary data folder with one recording of `seconds` of audio and `events`
// transcript events.
struct EngineSetup {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{2, 2}};
  zc_test::TempDir dir{"zc-files-bench-engine"};
  std::shared_ptr<zc_engine::Engine> engine;
  AppState state;
  std::string id;

  // Either count may be zero: with no seconds no audio is written, and with no events the
  // transcript stays empty. Only whole minutes are written, so 90 seconds would give one minute.
  EngineSetup(int seconds, int events) {
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir / "data",
                                                 zc_engine::testing::offline_config(), nullptr,
                                                 nullptr, std::nullopt, std::move(options));
    state.engine = engine;
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    id = store.begin_context_session(source, "off", 16000, 16, {},
                                     zc_core::context::ContextPhase::initial({}, std::nullopt),
                                     std::nullopt);
    store.set_status(id, "stopped", std::nullopt);
    if (seconds) {
      zc_recorder::SegmentWriter writer(engine->session_dir(id), 0, 0, {16000, 16});
      // One minute of a sine of about 127 Hz, built once and pushed again for each minute. Two
      // hours take 120 pushes, or about 230 MB of 16-bit samples, without holding them all in
      // memory here.
      std::vector<float> minute(16000 * 60);
      for (std::size_t i = 0; i < minute.size(); ++i)
        minute[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
      // The writer produces the segments, and this enters each one in the store under the
      // recording's id.
      auto add = [&](const zc_recorder::SegmentInfo& s) {
        store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                          static_cast<std::int64_t>(s.bytes), s.sha256);
      };
      for (int m = 0; m < seconds / 60; ++m)
        for (const auto& s : writer.push(minute)) add(s);
      // finish hands over the last segment if there is one. Without this step its audio would be
      // missing from the store.
      if (auto last = writer.finish()) add(*last);
    }
    for (int i = 0; i < events; ++i) {
      zc_core::TranscriptEvent e;
      e.id = zc_core::new_id();
      e.session_id = id;
      // One event per second with a gap of 100 ms: event 5 runs from 5,000 to 5,900 ms.
      e.start_ms = i * 1000;
      e.end_ms = i * 1000 + 900;
      e.state = "final";
      e.text = "A sentence of a long meeting about plans, numbers and people " + std::to_string(i);
      e.engine = "bench";
      store.insert_transcript(e, "live");
    }
  }
};

// Answers every save dialog with one path.
class FixedShell final : public Shell {
 public:
  explicit FixedShell(std::string path) : path_(std::move(path)) {}
  void apply_menus(l10n::Lang) override {}
  std::optional<TabRecording> tab_recording(const std::string&) override { return std::nullopt; }
  TabControlOutcome tab_control(const std::string&, const std::string&, const nlohmann::json&) override {
    return TabControlOutcome::no_tab_recording;
  }
  std::optional<std::vector<std::string>> open_many(const OpenManyDialog&) override {
    return std::nullopt;
  }
  std::optional<fs::path> open_file(const OpenFileDialog&) override { return std::nullopt; }
  // Returns at once with the same path every time, so the timed loop never waits for a user and
  // each export goes to the same file.
  std::optional<std::string> save_file(const SaveFileDialog&) override { return path_; }
  std::optional<std::string> pick_folder(const FolderDialog&) override { return std::nullopt; }
  std::optional<fs::path> downloads_dir() override { return std::nullopt; }
  bool copy_text(const std::string&) override { return true; }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  fs::path cache_dir() override { return {}; }

 private:
  std::string path_;
};

// Two hours of audio without transcript events, built on first use outside the timed loops. Both
// audio benchmarks share it and only read the recording.
EngineSetup& audio_setup() {
  static EngineSetup* s = new EngineSetup(2 * 3600, 0);
  return *s;
}

void BM_ExportAudio2h(benchmark::State& state) {
  auto& s = audio_setup();
  // The shell must be in place before the first export, and its path must be the one whose size is
  // read below.
  s.state.shell = std::make_shared<FixedShell>((scratch() / "a.wav").string());
  for (auto _ : state) benchmark::DoNotOptimize(export_audio_now(s.state, s.id, std::nullopt, std::nullopt));
  // Read after the loop. file_size throws if the file does not exist, so an export that wrote
  // nothing is not reported as 0 MB.
  state.counters["file_mb"] = static_cast<double>(fs::file_size(scratch() / "a.wav")) / 1048576.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_EngineAudioWav2h(benchmark::State& state) {
  auto& s = audio_setup();
  // The engine call alone, to set beside the export. The returned audio is a temporary, so
  // releasing it is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->audio_wav(s.id).size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// 20,000 events and no audio, shared by the three transcript benchmarks below.
EngineSetup& text_setup() {
  static EngineSetup* s = new EngineSetup(0, 20000);
  return *s;
}

void BM_Preview20k(benchmark::State& state) {
  auto& s = text_setup();
  for (auto _ : state) benchmark::DoNotOptimize(recording_files::preview(*s.engine, s.id));
}

void BM_Text20k(benchmark::State& state) {
  auto& s = text_setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(recording_files::text(*s.engine, s.id, recording_files::TextPart::Transcript));
}

void BM_EngineTranscript20k(benchmark::State& state) {
  auto& s = text_setup();
  // The floor for the preview and text benchmarks: fetching the transcript from the engine without
  // turning it into text.
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->transcript(s.id));
}

}  // namespace

// Slow benchmarks get a fixed three rounds. Where no count is given, the library may call the
// function again with more iterations, so the set-up before the loop has to stand being repeated,
// as the part files in BM_Zip0 do by being overwritten.
BENCHMARK(BM_PdfExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PangoCairoLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocxExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zip0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportAudio2h)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineAudioWav2h)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Preview20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTranscript20k)->Unit(benchmark::kMillisecond);
