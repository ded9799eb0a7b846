#pragma once
// What the recording-file window tests share: a finished recording written straight into the
// engine's store and archive, a window whose engine answers with a scripted model, the real save
// dialog answered from the test thread, and the clipboard read back with xclip.
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chooser_answer.hpp"
#include "window_fixture.hpp"
#include "zc_core/context.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_store/voices.hpp"
#include "zc_test/fake_llm.hpp"

namespace harkwell_desktop::window_testing {

struct StoredLine {
  std::int64_t start_ms = 0;
  std::string text;
};

// A stopped recording named `name` with `seconds` of a tone in `format` and the lines as final
// transcript events; answers its id.
inline std::string stored_recording(zc_engine::Engine& engine, const std::string& name,
                                    int seconds, zc_core::RecordingFormat format,
                                    const std::vector<StoredLine>& lines) {
  auto& store = *engine.store();
  const auto source = store.create_source({"mic", "Desk microphone", {}, {}, {}, {}});
  const auto id = store.begin_context_session(
      source, "off", format.sample_rate, format.bits_per_sample, {},
      zc_core::context::ContextPhase::initial({}, std::nullopt), std::nullopt);
  store.set_name(id, name);
  store.set_status(id, "stopped", std::nullopt);
  if (seconds > 0) {
    zc_recorder::SegmentWriter writer(engine.session_dir(id), 0, 0, format);
    std::vector<float> second(format.sample_rate);
    auto add = [&](const zc_recorder::SegmentInfo& s) {
      store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                        static_cast<std::int64_t>(s.bytes), s.sha256);
    };
    std::size_t n = 0;
    for (int s = 0; s < seconds; ++s) {
      for (auto& v : second) v = 0.3f * static_cast<float>(std::sin(static_cast<double>(n++) * 0.05));
      for (const auto& info : writer.push(second)) add(info);
    }
    if (auto last = writer.finish()) add(*last);
  }
  for (const auto& line : lines) {
    zc_core::TranscriptEvent e;
    e.id = zc_core::new_id();
    e.session_id = id;
    e.start_ms = line.start_ms;
    e.end_ms = line.start_ms + 1500;
    e.revision = 1;
    e.state = "final";
    e.text = line.text;
    e.lang = "en";
    e.engine = "test";
    store.insert_transcript(e, "live");
  }
  return id;
}

// A final transcript line of recording `id` from `start_ms` to `end_ms`, labelled with `speaker`.
inline void add_spoken_line(zc_engine::Engine& engine, const std::string& id,
                            std::int64_t start_ms, std::int64_t end_ms,
                            std::optional<std::int64_t> speaker) {
  zc_core::TranscriptEvent e;
  e.id = zc_core::new_id();
  e.session_id = id;
  e.start_ms = start_ms;
  e.end_ms = end_ms;
  e.state = "final";
  e.text = "words";
  e.engine = "test";
  e.speaker = speaker;
  engine.store()->insert_transcript(e, "live");
}

// Speaker `idx` of recording `id` as the speaker model `model` left it: one embedding summing to
// `sum`, two seconds of speech.
inline void add_speaker_row(zc_engine::Engine& engine, const std::string& id, std::int64_t idx,
                            std::vector<float> sum, const std::string& model) {
  zc_store::voices::SpeakerRow row;
  row.session_id = id;
  row.idx = idx;
  row.model = model;
  row.sum = std::move(sum);
  row.n = 1;
  row.speech_ms = 2000;
  engine.store()->save_speaker(row);
}

// The desktop over an engine whose language model is `fake_`.
class ModelWindowTest : public WindowTest {
 protected:
  void start_with_model() {
    main::DesktopOptions options;
    options.start_engine = [this](boost::asio::any_io_executor executor,
                                  const std::filesystem::path& dir, zc_core::config::Config config,
                                  std::optional<zc_engine::AccountAsr> managed) {
      config.service.env = "local";
      config.service.local_url = "";
      config.local_asr.online = false;
      config.output_lang = "en";
      adjust_config(config);
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                    nullptr, fake_, std::move(managed),
                                                    std::move(engine_options));
      return engine_;
    };
    start_desktop(std::move(options));
  }

  std::shared_ptr<zc_insight::llm::testing::FakeLlm> fake_ =
      std::make_shared<zc_insight::llm::testing::FakeLlm>();
};

// What a save dialog showed before the test answered it.
struct SaveDialogSeen {
  std::string title;
  std::string name;
};

// Waits for the next visible file chooser and answers it: with `name` typed in `folder` and
// accepted, or cancelled when `name` is empty. Runs beside the command that opens the dialog.
class SaveDialogAnswer {
 public:
  explicit SaveDialogAnswer(std::string name, std::filesystem::path folder = {})
      : name_(std::move(name)), folder_(std::move(folder)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SaveDialogAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  // What the dialog showed; empty fields when none appeared within the cap.
  SaveDialogSeen seen() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    GtkWidget* dialog = nullptr;  // the one it answers, referenced until it closes
    bool answered = false;
    bool placed = false;  // its folder and name given
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = UiThread::get().run([&] {
        if (!dialog) {
          dialog = testing::take_shown_chooser(this);
          if (!dialog) return false;
          answered = true;
        }
        if (!placed) {
          if (!testing::path_bar_settled(dialog)) return true;
          placed = true;
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          seen_.title = gtk_window_get_title(GTK_WINDOW(dialog));
          gchar* current = gtk_file_chooser_get_current_name(chooser);
          seen_.name = current ? current : "";
          g_free(current);
          if (name_.empty()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return true;
          }
          if (!folder_.empty()) gtk_file_chooser_set_current_folder(chooser, folder_.c_str());
          gtk_file_chooser_set_current_name(chooser, name_.c_str());
        }
        if (!testing::still_shown(dialog)) {
          g_object_unref(dialog);
          dialog = nullptr;
          return false;
        }
        testing::request_accept(dialog);
        return true;
      });
      if (!open && answered) return;
      std::this_thread::sleep_for(10ms);
    }
    if (dialog) UiThread::get().run([&] { g_object_unref(dialog); });
  }

  std::string name_;
  std::filesystem::path folder_;
  SaveDialogSeen seen_;
  std::thread thread_;
};

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string clipboard_text() {
  std::string out;
  FILE* p = ::popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace harkwell_desktop::window_testing
