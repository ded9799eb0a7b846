// "load_recording_audio" as the page sees it: a 10 min recording at 48 kHz/24 bit (an 86 MB WAV
// file) read through the real dispatcher, beside a bare ipc handler that serves the same bytes
// from memory. Both pages run in web views on a private X server; one iteration is one
// ipc.invoke from the page to its ArrayBuffer.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "wait_until.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/gtk_ui.hpp"
#include "harkwell_desktop/shell/web_view.hpp"
#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/desktop_session.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

using namespace harkwell_desktop;

// Runs fn on the UI thread and blocks until it has finished; an exception from fn is rethrown here
// by get(). It is for other threads only: a UI thread blocked in get() could not run a queued
// task.
template <class Fn>
auto on_ui(Fn fn) -> decltype(fn()) {
  using T = decltype(fn());
  // std::packaged_task can only be moved. Holding it by shared pointer lets the posted lambda be
  // copied and keeps the task alive until it has run.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto done = task->get_future();
  gtk_ui::post([task] { (*task)(); });
  return done.get();
}

// The string a page script returns (its body runs in an async function with `ipc` in scope).
std::string run_script(WebView& view, const std::string& body) {
  // The promise is fulfilled in the completion callback on the UI thread, while the calling thread
  // waits on its future.
  auto result = std::make_shared<std::promise<std::string>>();
  auto answer = result->get_future();
  const std::string wrapped = "const ipc = await import('harkwell://app/ipc.js');\n" + body;
  on_ui([&] {
    // WebKit carries one raw pointer to the callback, so the shared pointer travels in a heap
    // object. The callback takes it into a unique_ptr first, which frees it on the error path as
    // well.
    auto* holder = new std::shared_ptr<std::promise<std::string>>(result);
    // A length of -1 means the script ends at its null byte. The null world name runs it in the
    // page's own script world, which the readiness check in Setup needs to see a function the page
    // puts on window.
    webkit_web_view_call_async_javascript_function(
        view.view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* r, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          // A failed script does not throw; it comes back as text starting with "error: ".
          // load_audio then finds that it differs from the expected size, and the readiness check
          // in Setup takes it as not ready and asks again.
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), r, &error);
          if (error) {
            (*p)->set_value(std::string("error: ") + error->message);
            g_error_free(error);
            return;
          }
          // The value is turned into text whatever its type, so the scripts wrap their results in
          // String(...) to control what is compared.
          gchar* text = jsc_value_to_string(value);
          (*p)->set_value(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        holder);
    return 0;
  });
  // The wait is outside on_ui, which only starts the call. Waiting inside it would block the main
  // loop that has to deliver the callback.
  return answer.get();
}

struct Setup {
  std::unique_ptr<zc_test::DesktopSession> session = std::make_unique<zc_test::DesktopSession>();
  std::thread ui;
  GMainLoop* loop = nullptr;
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{4, 4}};
  zc_test::TempDir dir{"zc-reports-bench"};
  std::shared_ptr<zc_engine::Engine> engine;
  std::string id;
  std::string wav;  // what the bare handler serves
  std::unique_ptr<WebView> ours;
  std::unique_ptr<WebView> bare;

  // The order matters: the session is applied before gtk_init opens a display, the main loop
  // exists before anything is posted to it, and the recording is written before its WAV bytes are
  // read for the bare handler.
  Setup() {
    session->apply();
    std::promise<void> started;
    // GTK is initialised and its loop run on this one thread. The promise is set after loop is
    // assigned, so once the constructor has waited on it, loop can be read from other threads.
    ui = std::thread([&] {
      gtk_init(nullptr, nullptr);
      loop = g_main_loop_new(nullptr, FALSE);
      started.set_value();
      g_main_loop_run(loop);
    });
    started.get_future().wait();
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_engine::testing::offline_config(), nullptr,
                                                 nullptr, std::nullopt, std::move(options));
    record_ten_minutes();
    // The bare handler serves the bytes the engine produces for the same recording, so both pages
    // receive the same amount of data and load_audio can check both against wav.size().
    const auto bytes = engine->audio_wav(id);
    wav.assign(bytes.begin(), bytes.end());

    auto state = std::make_shared<AppState>();
    state->engine = engine;
    main::Shared shared;
    shared.state = state;
    shared.executor = rt.executor();
    shared.post_ui = gtk_ui::post;
    on_ui([&] {
      ours = std::make_unique<WebView>(
          std::make_shared<UiEvents>(),
          [shared](std::string_view name, std::string_view body, main::Reply reply) {
            return main::dispatch_command(shared, name, body, std::move(reply));
          });
      bare = std::make_unique<WebView>(
          std::make_shared<UiEvents>(),
          [this](std::string_view name, std::string_view, main::Reply reply) {
            // Any other command gets false and no reply, so this page can serve nothing but the
            // audio.
            if (name != "load_recording_audio") return false;
            reply(main::Answer{200, true, wav});
            return true;
          });
      for (WebView* v : {ours.get(), bare.get()}) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        gtk_container_add(GTK_CONTAINER(window), v->widget());
        gtk_widget_show_all(window);
        v->load();
      }
      return 0;
    });
    for (WebView* v : {ours.get(), bare.get()}) {
      // Polled from the constructor's thread, since run_script needs the UI thread free. It asks
      // every 20 ms for up to 60 s, until the page has defined its delivery function; a benchmark
      // started earlier would include page loading or fail.
      wait_until(
          [&] {
            return run_script(*v, "return String(typeof window.__harkwellDeliver === 'function');") ==
                   "true";
          },
          std::chrono::seconds(60), "the benchmark's pages to load", std::chrono::milliseconds(20));
    }
  }

  // The loop is stopped and its thread joined before the session is reset, so the main loop is no
  // longer running GTK code when the X server goes away.
  void stop_desktop() {
    g_main_loop_quit(loop);
    if (ui.joinable()) ui.join();
    session.reset();
  }

  // Fills the store and the segment files directly, so no ten minutes of real time pass. One value
  // per sample gives 600 s × 48,000 × 3 bytes = 86,400,000 bytes of audio.
  void record_ten_minutes() {
    const zc_core::RecordingFormat format{48000, 24};
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    id = store.begin_context_session(source, "off", format.sample_rate, format.bits_per_sample,
                                     {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
                                     std::nullopt);
    store.set_status(id, "stopped", std::nullopt);
    zc_recorder::SegmentWriter writer(engine->session_dir(id), 0, 0, format);
    std::vector<float> second(format.sample_rate);
    std::size_t n = 0;
    // Gives each finished segment its row in the store. push can return several segments or none,
    // so its result is walked in a loop.
    auto add = [&](const zc_recorder::SegmentInfo& s) {
      store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                        static_cast<std::int64_t>(s.bytes), s.sha256);
    };
    for (int s = 0; s < 600; ++s) {
      // n runs on across the seconds, so the sine has no jump at their borders. A step of 0.05 rad
      // at 48 kHz is a tone of about 382 Hz.
      for (auto& v : second) v = 0.3f * static_cast<float>(std::sin(static_cast<double>(n++) * 0.05));
      for (const auto& info : writer.push(second)) add(info);
    }
    // The writer may still hold an unfinished segment after the last push; without this call it
    // would get no row.
    if (auto last = writer.finish()) add(*last);
  }
};

Setup& setup() {
  // Left to the process's end; only the X server and the bus are stopped, so no child outlives it.
  static Setup* s = [] {
    auto* made = new Setup();
    // atexit takes a plain function, so the lambda cannot capture the new object and reaches it
    // through setup() at exit, when the static pointer is already set.
    std::atexit([] { setup().stop_desktop(); });
    return made;
  }();
  return *s;
}

void load_audio(benchmark::State& state, WebView& view) {
  auto& s = setup();
  // Only the byte count returns through run_script. The audio itself crosses once, from the
  // handler to the page, and that is what gets timed.
  const std::string script = "const b = await ipc.invoke('load_recording_audio', {id: '" + s.id +
                             "'}); return String(b.byteLength);";
  const std::string expected = std::to_string(s.wav.size());
  for (auto _ : state) {
    const auto got = run_script(view, script);
    if (got != expected) {
      state.SkipWithError(("unexpected answer: " + got).c_str());
      break;
    }
  }
  // Divides by 1,048,576, so 86,400,000 bytes show as about 82.4.
  state.counters["wav_mb"] = static_cast<double>(s.wav.size()) / 1048576.0;
}

void BM_LoadRecordingAudio10minDispatcher(benchmark::State& state) {
  load_audio(state, *setup().ours);
}
void BM_LoadRecordingAudio10minBareHandler(benchmark::State& state) {
  load_audio(state, *setup().bare);
}

// The engine's read alone, as the command runs it on the blocking pool.
void BM_EngineAudioWav10min(benchmark::State& state) {
  // The first call builds the whole Setup, recording included. It comes before the loop, so none
  // of that is timed.
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->audio_wav(s.id).size());
}
BENCHMARK(BM_EngineAudioWav10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Side by side, alternating, so drift in the machine's load hits both.
BENCHMARK(BM_LoadRecordingAudio10minBareHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LoadRecordingAudio10minDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LoadRecordingAudio10minBareHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LoadRecordingAudio10minDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
