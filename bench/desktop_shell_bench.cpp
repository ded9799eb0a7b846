// The desktop's window shell beside bare WebKitGTK references, each comparison side by side in
// one run: "status" from the page beside an `ipc` scheme echo and a script-message echo; 10,000
// engine events at 1,000/s through the forwarder beside a bare batched script call; a 50 MiB
// binary answer through the `ipc` scheme beside a bare scheme handler (the program's start is in
// desktop_shell_start_bench.cpp). Every figure is printed with its target and PASS or MISS. Run on two cores beside nothing
// else: taskset -c 2,3 bench_desktop_shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/web_view.hpp"
#include "shell/acks.hpp"
#include "shell/bare_view.hpp"
#include "shell/desktop_host.hpp"
#include "shell/figures.hpp"
#include "shell/ui_host.hpp"
#include "zc_core/engine_event.hpp"

namespace {

using namespace std::chrono_literals;
using shell_bench::BareView;
using shell_bench::DesktopHost;
using shell_bench::page_script;
using shell_bench::UiHost;
using namespace shell_bench::figures;

// The shell's WebView alone over a dispatch of the benchmark's own: "bench_echo" answers its
// body back at once (the shell's transport without a command body), "bench_bytes" answers the
// block prepared before the call (so that only the transport is timed). Its page is the
// interface, or a blank document at the same origin with only ipc.js loaded, which tells the
// transport's cost from the interface page's.
enum class ShellPage { kInterface, kBlank };

struct ShellView {
  std::shared_ptr<harkwell_desktop::UiEvents> events = std::make_shared<harkwell_desktop::UiEvents>();
  std::unique_ptr<harkwell_desktop::WebView> web;
  GtkWidget* window = nullptr;
  std::string next;

  explicit ShellView(ShellPage page = ShellPage::kInterface) {
    UiHost::get().run([this] {
      web = std::make_unique<harkwell_desktop::WebView>(
          events, [this](std::string_view name, std::string_view body,
                         harkwell_desktop::main::Reply reply) {
            if (name == "bench_echo") {
              reply(harkwell_desktop::main::Answer{200, false, std::string(body)});
              return true;
            }
            if (name != "bench_bytes") return false;
            reply(harkwell_desktop::main::Answer{200, true, std::move(next)});
            return true;
          });
      window = shell_bench::show_in_window(web->widget());
      web->load();
    });
    shell_bench::page_until(web->view(), "return String(typeof window.__harkwellDeliver === 'function')");
    if (page == ShellPage::kBlank) {
      UiHost::get().run([this] {
        webkit_web_view_load_html(web->view(), "<!doctype html><title>blank</title>",
                                  "harkwell://app/blank.html");
      });
      shell_bench::page_until(web->view(),
                              "if (location.pathname !== '/blank.html') return 'false';"
                              "await import('harkwell://app/ipc.js');"
                              "return String(typeof window.__harkwellDeliver === 'function');");
    }
  }
  ~ShellView() {
    UiHost::get().run([this] {
      gtk_container_remove(GTK_CONTAINER(window), web->widget());
      web.reset();
      gtk_widget_destroy(window);
    });
  }
};

// --- "status" from the page -------------------------------------------------------------------

constexpr int kCalls = 2000;
constexpr int kRounds = 4;

// One caller: a page and the setup that defines `call()` in it.
struct Caller {
  WebKitWebView* view;
  std::string setup;
};

// The mean time of an awaited call() in each caller's page, timed there: kCalls calls each, in
// kRounds rounds that take the callers in turn, so that all meet the same machine state.
std::vector<double> mean_call_ms(const std::vector<Caller>& callers) {
  std::vector<double> total(callers.size(), 0.0);
  for (const auto& c : callers) page_script(c.view, c.setup + "for (let i = 0; i < 100; ++i) await call(); return 'ok';");
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < callers.size(); ++i) {
      total[i] += std::stod(page_script(callers[i].view, callers[i].setup + R"(
        const start = performance.now();
        for (let i = 0; i < )" + std::to_string(kCalls / kRounds) + R"(; ++i) await call();
        return String(performance.now() - start);
      )"));
    }
  }
  for (auto& t : total) t /= kCalls;
  return total;
}

const std::string kStatusCall = R"(
  const ipc = await import('harkwell://app/ipc.js');
  const call = () => ipc.invoke('status');
)";
const std::string kShellEchoCall = R"(
  const ipc = await import('harkwell://app/ipc.js');
  const call = () => ipc.invoke('bench_echo', {});
)";
// The same steps as ipc.invoke's for a JSON answer.
const std::string kEchoCall = R"(
  const call = async () => {
    const response = await fetch('ipc://localhost/echo', {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({}),
    });
    if (response.status !== 200) throw new Error('echo failed');
    const type = response.headers.get('content-type') || '';
    if (type.split(';')[0].trim().toLowerCase() === 'application/octet-stream') return response.arrayBuffer();
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  };
)";
const std::string kMessageCall = R"(
  const call = () => new Promise((resolve) => {
    window.__echoed = resolve;
    window.webkit.messageHandlers.x.postMessage(JSON.stringify({}));
  });
)";

void BM_StatusFromThePage(benchmark::State& state) {
  for (auto _ : state) {
    DesktopHost desktop;
    BareView bare;
    ShellView shell;
    ShellView blank(ShellPage::kBlank);
    const auto first = page_script(desktop.view(), kStatusCall + "return await call();");
    if (first.find("\"app_version\"") == std::string::npos) {
      state.SkipWithError(("status did not answer: " + first).c_str());
      return;
    }
    const auto ms = mean_call_ms({{desktop.view(), kStatusCall},
                                  {bare.view(), kEchoCall},
                                  {bare.view(), kMessageCall},
                                  {shell.web->view(), kShellEchoCall},
                                  {blank.web->view(), kShellEchoCall}});
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(desktop.engine().status());
    const double engine_status_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        kCalls;
    line("\n\"status\" page->core->page, %d calls awaited in a loop (%d rounds taking the pages "
         "in turn), mean from the page's clock around each round:", kCalls, kRounds);
    line("  breakdown: the shell's ipc scheme answering at once: %.3f ms under the interface page, "
         "%.3f ms under a blank page of the same origin; Engine::status() alone %.1f us",
         ms[3], ms[4], engine_status_us);
    absolute("\"status\" mean", ms[0], "ms", 2.0);
    compare("\"status\" mean vs bare ipc echo", ms[0], "ipc echo", ms[1], 1.2);
    compare("\"status\" mean vs bare script message", ms[0], "script message", ms[2], 2.5);
    state.counters["status_ms"] = ms[0];
    state.counters["echo_ms"] = ms[1];
    state.counters["message_ms"] = ms[2];
  }
}
BENCHMARK(BM_StatusFromThePage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- engine events to the page ----------------------------------------------------------------

constexpr int kEvents = 10000;

// Acknowledges each backlog event of the benchmark to the UI process and keeps its sequence
// number, so that loss and order are checked in the page.
const std::string kRecord = R"(
  window.__seq = []; window.__lagged = 0;
  window.__record = (e) => {
    if (!e || e.type !== 'backlog' || !String(e.session_id).startsWith('bench')) return;
    window.webkit.messageHandlers.benchack.postMessage(e.pending_chunks);
    window.__seq.push(e.pending_chunks);
  };
)";
const std::string kListenShell = kRecord + R"(
  const ipc = await import('harkwell://app/ipc.js');
  ipc.listen('engine', window.__record);
  ipc.listen('engine_lagged', (n) => { window.__lagged += n; });
  return 'ok';)";

// One receiver of the paced events: its acknowledgements and how an event reaches it.
struct Sink {
  shell_bench::Acks* acks;
  std::function<void(std::uint64_t)> emit;
};

// Emits events 0 .. kEvents-1 at 1,000 per second to every sink at the same moments, the sinks
// taken in turn first, so that each meets the same machine state and the same load from the
// others.
void emit_paced(const std::vector<Sink>& sinks) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i));
    const auto seq = static_cast<std::uint64_t>(i);
    for (std::size_t k = 0; k < sinks.size(); ++k) {
      const auto& sink = sinks[(k + seq) % sinks.size()];
      sink.acks->emitted(seq);
      sink.emit(seq);
    }
  }
}

zc_core::EngineEvent backlog(std::uint64_t seq) {
  return zc_core::events::Backlog{"bench", seq};
}

struct Received {
  std::size_t count = 0;
  bool ordered = false;
  long lagged = 0;
  Stats latency;
};

Received collect(WebKitWebView* view, const shell_bench::Acks& acks) {
  try {
    shell_bench::page_until(view, "return String(window.__seq.length >= " + std::to_string(kEvents) + ");", 30s);
  } catch (const std::runtime_error&) {
    // Counted below as lost.
  }
  const auto result = nlohmann::json::parse(page_script(view, R"(
    return {count: window.__seq.length, lagged: window.__lagged,
            ordered: window.__seq.every((v, i) => v === i)};
  )"));
  Received r;
  r.count = result["count"].get<std::size_t>();
  r.ordered = result["ordered"].get<bool>();
  r.lagged = result["lagged"].get<long>();
  r.latency = stats_of(acks.latencies_ms());
  return r;
}

void BM_EngineEventsToThePage(benchmark::State& state) {
  for (auto _ : state) {
    Received ours, ref, queue, queue_blank;
    double stall_ms = 0;
    {
      DesktopHost desktop;
      BareView bare;
      shell_bench::Acks ours_acks(desktop.view(), kEvents);
      shell_bench::Acks bare_acks(bare.view(), kEvents);
      page_script(desktop.view(), kListenShell);
      page_script(bare.view(), kRecord + "window.__listeners.push(window.__record); return 'ok';");
      shell_bench::UiStallWatch stalls;
      emit_paced({{&ours_acks, [&](std::uint64_t i) { desktop.engine().emit(backlog(i)); }},
                  {&bare_acks, [&](std::uint64_t i) {
                     bare.deliver(R"({"event":"engine","payload":)" +
                                  zc_core::serialize(backlog(i)) + "}");
                   }}});
      stall_ms = stalls.longest_ms();
      ours = collect(desktop.view(), ours_acks);
      ref = collect(bare.view(), bare_acks);
    }
    {
      // Where the time goes: the shell's queue and delivery fed on the emitting thread (no
      // engine channel, no forwarder), under the interface page and under a blank one.
      ShellView shell;
      ShellView blank(ShellPage::kBlank);
      shell_bench::Acks shell_acks(shell.web->view(), kEvents);
      shell_bench::Acks blank_acks(blank.web->view(), kEvents);
      page_script(shell.web->view(), kListenShell);
      page_script(blank.web->view(), kListenShell);
      emit_paced({{&shell_acks,
                   [&](std::uint64_t i) { shell.events->emit_engine(zc_core::serialize(backlog(i))); }},
                  {&blank_acks,
                   [&](std::uint64_t i) { blank.events->emit_engine(zc_core::serialize(backlog(i))); }}});
      queue = collect(shell.web->view(), shell_acks);
      queue_blank = collect(blank.web->view(), blank_acks);
    }

    line("\n%d engine events at 1,000/s to ours and the bare view at the same moments, emit -> "
         "page listener, acknowledged to the UI process (steady clock; the return hop is in "
         "every figure):", kEvents);
    line("  latency p50/p99/max: ours %.3f/%.3f/%.3f ms, bare batched call %.3f/%.3f/%.3f ms",
         ours.latency.p50, ours.latency.p99, ours.latency.max, ref.latency.p50, ref.latency.p99,
         ref.latency.max);
    line("  the UI thread's longest turn while they ran (a 5 ms timer's largest gap): %.1f ms",
         stall_ms);
    line("  breakdown: the shell's queue fed directly, p50/p99/max: interface page "
         "%.3f/%.3f/%.3f ms, blank page %.3f/%.3f/%.3f ms",
         queue.latency.p50, queue.latency.p99, queue.latency.max, queue_blank.latency.p50,
         queue_blank.latency.p99, queue_blank.latency.max);
    line("  %-44s ours %zu of %d, lagged %ld, %s; bare %zu, %s %s", "received, in order", ours.count,
         kEvents, ours.lagged, ours.ordered ? "in order" : "OUT OF ORDER", ref.count,
         ref.ordered ? "in order" : "OUT OF ORDER",
         verdict(ours.count == kEvents && ours.ordered && ours.lagged == 0));
    absolute("events p99 latency", ours.latency.p99, "ms", 20.0);
    compare("events p99 latency vs bare batched call", ours.latency.p99, "bare call",
            ref.latency.p99, 1.5);
    state.counters["p99_ms"] = ours.latency.p99;
    state.counters["bare_p99_ms"] = ref.latency.p99;
    state.counters["received"] = static_cast<double>(ours.count);
  }
}
BENCHMARK(BM_EngineEventsToThePage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- a 50 MiB binary answer ---------------------------------------------------------------------

constexpr std::size_t kBlock = 50u << 20;
constexpr int kBlockRounds = 8;

double timed_block(WebKitWebView* view, const std::string& fetch_block) {
  const auto text = page_script(view, fetch_block + R"(
    const t = performance.now();
    const block = await fetchBlock();
    const ms = performance.now() - t;
    if (block.byteLength !== )" + std::to_string(kBlock) + R"() throw new Error('short block ' + block.byteLength);
    return String(ms);
  )");
  return std::stod(text);
}

void BM_BinaryAnswer50MiB(benchmark::State& state) {
  for (auto _ : state) {
    ShellView shell;
    BareView bare(kBlock);
    std::vector<double> ours;
    std::vector<double> ref;
    for (int i = 0; i < kBlockRounds; ++i) {
      shell.next = std::string(kBlock, '\x5a');
      ours.push_back(timed_block(shell.web->view(), R"(
        const ipc = await import('harkwell://app/ipc.js');
        const fetchBlock = () => ipc.invoke('bench_bytes');)"));
      ref.push_back(timed_block(bare.view(), R"(
        const fetchBlock = async () => {
          const response = await fetch('ipc://localhost/bytes', {
            method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
          return response.arrayBuffer();
        };)"));
    }
    line("\n50 MiB binary answer, page -> ArrayBuffer, median of %d (ours min %.1f, bare min %.1f ms):",
         kBlockRounds, *std::min_element(ours.begin(), ours.end()),
         *std::min_element(ref.begin(), ref.end()));
    compare("50 MiB through the ipc scheme vs bare handler", median(ours), "bare scheme",
            median(ref), 1.1);
    state.counters["ours_ms"] = median(ours);
    state.counters["bare_ms"] = median(ref);
  }
}
BENCHMARK(BM_BinaryAnswer50MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmark's own entry: figures are printed line by line, the private desktop is stopped
// after the last benchmark, and the process ends without the destructors of WebKit's and GTK's
// globals, whose thread has ended by then. Ending through them, runs aborted now and then with
// nothing printed and left the X server and the bus running.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  UiHost::shutdown();
  std::_Exit(0);
}
