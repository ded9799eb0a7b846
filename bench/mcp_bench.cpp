// harkwell-mcp measured as an assistant sees it: the real program driven over pipes, on a generated
// data folder of 5,000 recordings x 1,000 transcript events (three speakers, a report and three
// insights each) plus one recording of 10,000 events. Figures: start-up to the answer of
// "initialize", the fixed cost of a call, list_recordings' default page, search_transcripts with
// limit 50 and context lines, get_transcript of the 10,000-event recording.
//
// The data folder is generated once (a few minutes) and kept: $ZC_MCP_BENCH_DIR, else
// mcp-bench-data in the working folder. Delete it to generate again.
#include <benchmark/benchmark.h>

#include "generated_text.hpp"
#include "percentiles.hpp"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

// Drives a child process over its standard input and output and times the replies, against a data
// folder that is built on first use. data() runs the Generator when the folder lacks its
// completion marker, then keeps the path and the big recording's id for the benchmarks. Each
// benchmark builds its request line before timing and sends it through a Server, one request at a
// time, so the next line read is the answer to the last line written. The child inherits this
// process's environment through environ.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kRecordings = 5000;
constexpr int kEvents = 1000;
constexpr int kBigEvents = 10000;
// At 3.6 s an event, 1,000 events make an hour and the 10,000-event recording ten hours.
constexpr std::int64_t kEventMs = 3600;
constexpr int kProfiles = 20;

std::filesystem::path bench_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("ZC_MCP_BENCH_DIR"); env && *env) return env;
  return std::filesystem::current_path() / "mcp-bench-data";
}

// ---- the generated data folder -------------------------------------------------------------

class Generator {
 public:
  // Only draws the vocabulary and touches no file, so a Generator can also be built just to look
  // up words; run() is what replaces the folder.
  explicit Generator(const std::filesystem::path& dir) : dir_(dir) { make_vocabulary(); }

  const std::vector<std::string>& vocabulary() const { return vocabulary_; }

  void run() {
    // Starts from nothing, so what an interrupted run left behind cannot mix with the new data.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_ = zc_store::Store::open((dir_ / "zc.db").string());
    for (int p = 0; p < kProfiles; ++p)
      profiles_.push_back(store_->create_voice_profile(fmt::format("Person {}", p)));
    for (int r = 0; r < kRecordings; ++r) add_recording(r, kEvents);
    big_ = add_recording(kRecordings, kBigEvents);
    // Moves the write-ahead log into the main database file and truncates it, so the benchmarks do
    // not start with a long log to read through.
    store_->locked([](zc_store::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    store_.reset();
    std::ofstream(dir_ / "big-recording") << big_;
    // Written last, after the store is released and the id is saved: Data takes this file as proof
    // that the folder is whole, so an earlier write would let a partial folder be reused.
    std::ofstream(dir_ / "complete") << "ok";
  }

 private:
  void make_vocabulary() {
    vocabulary_ = make_vocabulary_of(rng_);
    // Two marker words whose frequency the search benchmark knows.
    vocabulary_[0] = "budget";
  }
  // Vocabulary and sentences draw from one generator, so an added or reordered draw changes all
  // the text after it.
  std::string sentence(int words) { return make_sentence(vocabulary_, rng_, words); }

  std::string add_recording(int r, int events) {
    static const char* kinds[] = {"mic", "mac_app", "chromium_tab"};
    const auto src =
        store_->create_source({kinds[r % 3], fmt::format("Meeting {}", r), {}, {}, {}, {}});
    const auto id = store_->begin_context_session(
        src, "after", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt), {});
    // Recordings start one minute apart. For r = 5000 this gives day 1 + 3 = 4, hour 83 % 24 = 11
    // and minute 20: 2025-01-04T11:20. The day stays within January while r is below 44,640.
    const int minute = r;
    const std::string started = fmt::format("2025-01-{:02}T{:02}:{:02}:00.000Z", 1 + minute / 1440,
                                            minute / 60 % 24, minute % 60);
    // One transaction per recording, straight through the connection with the store's own
    // column layout (the store's per-event operation commits once per event).
    store_->locked([&](zc_store::Connection& c) {
      zc_store::Transaction tx(c);
      c.prepare(
           "UPDATE capture_sessions SET status = 'stopped', started_at = ?2, audio_ms = ?3 "
           "WHERE id = ?1")
          .bind(1, id)
          .bind(2, started)
          .bind(3, std::int64_t{events} * kEventMs)
          .run();
      for (int i = 0; i < events; ++i) {
        const std::string eid = zc_core::new_id();
        const std::string text = sentence(10);
        // Events leave a 100 ms gap: i = 2 runs from 7,200 to 10,700 ms. Speakers 0, 1 and 2 take
        // turns.
        c.prepare(
             "INSERT INTO transcript_events (id, session_id, start_ms, end_ms, revision, "
             "state, text, lang, engine, pass, speaker) "
             "VALUES (?1, ?2, ?3, ?4, 1, 'final', ?5, 'en', 'bench', 'live', ?6)")
            .bind(1, eid)
            .bind(2, id)
            .bind(3, std::int64_t{i} * kEventMs)
            .bind(4, std::int64_t{i} * kEventMs + kEventMs - 100)
            .bind(5, text)
            .bind(6, std::int64_t{i % 3})
            .run();
        // The insert above bypasses the store's own operation, so the full-text row is written
        // here with the same text and ids.
        c.prepare("INSERT INTO transcript_fts (text, event_id, session_id) VALUES (?1, ?2, ?3)")
            .bind(1, text)
            .bind(2, eid)
            .bind(3, id)
            .run();
      }
      // Speakers 0 and 1 are linked to profiles r % 20 and (r + 1) % 20, while speaker 2 keeps a
      // null profile. Recording 19 gets profiles 19 and 0.
      for (int s = 0; s < 3; ++s) {
        c.prepare(
             "INSERT INTO session_speakers (session_id, idx, model, sum, n, speech_ms, "
             "profile_id) VALUES (?1, ?2, 'bench', x'0000803f', 1, 60000, ?3)")
            .bind(1, id)
            .bind(2, s)
            .bind(3, s == 2 ? std::optional<std::string>()
                            : std::optional<std::string>(profiles_[(r + s) % kProfiles]))
            .run();
      }
      std::string body = "# Meeting " + std::to_string(r) + "\n\n";
      for (int p = 0; p < 10; ++p) body += sentence(25) + "\n\n";
      // The report and the insights go through the connection already held here, so they join the
      // same transaction as the events.
      zc_store::Store::upsert_report_locked(c, id, body, zc_core::json::Value::object(), true,
                                            std::string("bench"));
      for (int k = 0; k < 3; ++k) {
        zc_core::Insight in;
        in.id = zc_core::new_id();
        in.session_id = id;
        // The index keeps the three keys distinct within a recording.
        in.key = fmt::format("action:{}", k);
        in.revision = 1;
        in.kind = "action";
        in.state = "confirmed";
        in.text = sentence(8);
        in.evidence = {{"e", k * 1000, k * 1000 + 500}};
        in.created_at = started;
        zc_store::Store::insert_insight_locked(c, in);
      }
      tx.commit();
    });
    return id;
  }

  std::filesystem::path dir_;
  std::shared_ptr<zc_store::Store> store_;
  std::vector<std::string> profiles_;
  std::vector<std::string> vocabulary_;
  // The fixed seed, with the vocabulary drawn first, gives every Generator the same word at the
  // same rank. BM_SearchTranscripts relies on this to query a folder generated by an earlier run.
  std::mt19937_64 rng_{7};
  std::string big_;
};

struct Data {
  std::filesystem::path dir;
  std::string big;
  // Stays 0 when an existing folder is reused.
  double generate_secs = 0;

  Data() : dir(bench_dir()) {
    if (!std::filesystem::exists(dir / "complete")) {
      std::fprintf(stderr, "generating %s (5,000 x 1,000 events) ...\n", dir.c_str());
      const auto t0 = Clock::now();
      Generator(dir).run();
      generate_secs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::fprintf(stderr, "generated in %.0f s\n", generate_secs);
    }
    // Read back from the file in both cases, so a fresh folder and a kept one take the same path.
    std::ifstream(dir / "big-recording") >> big;
  }
};

Data& data() {
  // Built on the first call. The benchmarks call data() before their timed part, so generation is
  // never inside a sample.
  static Data d;
  return d;
}

// ---- the program over pipes ----------------------------------------------------------------

class Server {
 public:
  explicit Server(const std::filesystem::path& dir) {
    // Named from the child's side: in feeds its standard input, out carries its standard output.
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
    // on 0 and 1 survive. If the child inherited the write end of its own input, it would never
    // see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string path = ZC_MCP_SERVER;
    const std::string dir_arg = dir.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--data-dir"),
                    const_cast<char*>(dir_arg.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn");
    // The parent also drops its copies of the child's ends; otherwise a read would not report end
    // of file after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the child's input comes first, since that is its signal to finish; waiting before it
  // could block forever. The wait also reaps the process.
  ~Server() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  // Sends one request line and returns the reply line.
  std::string call(const std::string& line) {
    // The newline ends the message, so the line itself must hold none; dump() without an indent
    // writes none.
    std::string out = line + "\n";
    // A pipe may accept only part of a long request, so the rest is written in further rounds.
    for (std::string_view rest = out; !rest.empty();) {
      const auto n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      // The buffer is searched before reading, because a reply can span several reads and bytes
      // past its newline are kept for the next call.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      const auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("read");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

std::string tool_call(const std::string& name, const Json& args) {
  // The id can stay 1 because only one request is ever outstanding.
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", args}}}}
      .dump();
}

// The parsed value inside a successful tool reply; aborts the benchmark on anything else.
Json tool_value(const std::string& reply) {
  const Json j = Json::parse(reply);
  // A protocol error carries no result and a failed tool sets isError; both throw here.
  if (!j.contains("result") || j["result"]["isError"].get<bool>())
    throw std::runtime_error("unexpected reply: " + reply.substr(0, 300));
  // The tool's value is JSON text inside the JSON reply, hence the second parse.
  return Json::parse(j["result"]["content"][0]["text"].get<std::string>());
}

void BM_StartupToInitialize(benchmark::State& state) {
  const auto& d = data();
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  timed(state, [&] {
    // The Server lives inside the timed body, which therefore covers the spawn, the reply and the
    // destructor's wait for the child to exit.
    Server server(d.dir);
    benchmark::DoNotOptimize(server.call(init));
  });
}

// Settings read, read-only open and close around the smallest store read.
void BM_FixedCostOfACall(benchmark::State& state) {
  const auto& d = data();
  // One process serves all iterations. From here on no initialize is sent, so the program has to
  // accept requests without it.
  Server server(d.dir);
  const std::string line = tool_call("list_context_projects", Json::object());
  // The body includes parsing both JSON layers on this side.
  timed(state, [&] { benchmark::DoNotOptimize(tool_value(server.call(line))); });
}

void BM_ListRecordingsDefaultPage(benchmark::State& state) {
  const auto& d = data();
  Server server(d.dir);
  const std::string line = tool_call("list_recordings", Json::object());
  std::int64_t total = 0;
  timed(state, [&] { total = tool_value(server.call(line))["total"].get<std::int64_t>(); });
  state.SetLabel("total=" + std::to_string(total));
}

void BM_ListRecordingsSpeakerFilter(benchmark::State& state) {
  const auto& d = data();
  Server server(d.dir);
  // Profile 7 is speaker 0 where r % 20 is 7 and speaker 1 where it is 6, so 500 of the 5,000
  // recordings have it and the big one does not.
  const std::string line = tool_call("list_recordings", {{"speaker", "person 7"}});
  std::int64_t total = 0;
  timed(state, [&] { total = tool_value(server.call(line))["total"].get<std::int64_t>(); });
  state.SetLabel("total=" + std::to_string(total));
}

void BM_SearchTranscripts(benchmark::State& state) {
  const auto& d = data();
  Server server(d.dir);
  // Words by frequency rank in the generated speech: 0 ("budget") is in most lines, 500 is
  // mid-frequency, 4000 rare. The vocabulary is regenerated from the same seed.
  const std::string query = Generator(d.dir).vocabulary()[static_cast<std::size_t>(state.range(0))];
  const std::string line =
      tool_call("search_transcripts", {{"query", query}, {"limit", 50}, {"context_lines", 2}});
  // Overwritten in each iteration; the label shows the last reply's counts.
  std::size_t hits = 0, reports = 0;
  timed(state, [&] {
    const Json v = tool_value(server.call(line));
    hits = v["transcript_hits"].size();
    reports = v["report_hits"].size();
  });
  state.SetLabel(fmt::format("\"{}\" transcript_hits={} report_hits={}", query, hits, reports));
}

void BM_GetTranscriptOf10k(benchmark::State& state) {
  const auto& d = data();
  Server server(d.dir);
  const std::string line =
      tool_call("get_transcript", {{"session_id", d.big}, {"limit", state.range(0)}});
  std::int64_t total = 0;
  timed(state, [&] { total = tool_value(server.call(line))["total"].get<std::int64_t>(); });
  state.SetLabel("total=" + std::to_string(total));
}

void BM_ReadTranscriptResourceOf10k(benchmark::State& state) {
  const auto& d = data();
  Server server(d.dir);
  const std::string line =
      Json{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "resources/read"},
           {"params", {{"uri", "harkwell://recordings/" + d.big + "/transcript"}}}}
          .dump();
  std::size_t bytes = 0;
  // Only the raw line's length is taken, so unlike the tool benchmarks this one spends no time
  // parsing.
  timed(state, [&] { bytes = server.call(line).size(); });
  state.SetLabel("reply_bytes=" + std::to_string(bytes));
}

// Wall time is what counts throughout, since the work happens in the child and this process's CPU
// time would miss it.
BENCHMARK(BM_StartupToInitialize)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_FixedCostOfACall)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_ListRecordingsDefaultPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_ListRecordingsSpeakerFilter)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
// The arguments are vocabulary ranks and serve as indexes into the regenerated word list.
BENCHMARK(BM_SearchTranscripts)
    ->Arg(0)
    ->Arg(500)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_GetTranscriptOf10k)
    ->Arg(200)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_ReadTranscriptResourceOf10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace
