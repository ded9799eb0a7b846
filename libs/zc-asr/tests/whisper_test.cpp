/*
 * Drives local Whisper transcription end to end, from fetching a model file through loading it to
 * decoding audio. One small generated model, written to the temporary directory on first use,
 * stands in for a real one, and an in-process HTTP server plays the repository. Download tests
 * publish bytes under a spec made from those bytes, then compare the messages, the folder contents
 * and the request count after a preparation. Decode tests load the generated model directly, once
 * for their suite, and run coroutines on a runtime that each test starts anew.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_asr/whisper_asr.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/tiny_whisper_model.hpp"

namespace {

using namespace zc_asr;
using namespace zc_asr::whisper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison with a served body. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes can be read back as
  // soon as the function returns. An existing file is truncated, and a failed write goes
  // unreported.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The generated model, written once for the whole test program and removed at its end.
const fs::path& tiny_model() {
  struct File {
    // The process id keeps test programs running side by side from writing or deleting each
    // other's model.
    fs::path path =
        fs::temp_directory_path() / ("zc-asr-tiny-" + std::to_string(::getpid()) + ".bin");
    File() { zc_test::write_tiny_whisper_model(path); }
    ~File() {
      // The error_code overload keeps a failed removal from throwing out of a destructor at
      // program exit.
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  };
  // Built on the first call and reused afterwards; the returned reference stays valid until static
  // objects are destroyed.
  static const File file;
  return file.path;
}

// A 440 Hz sine of amplitude 0.3 at 16,000 samples per second, so 8000 samples last half a second.
// It gives the decoder input that is clearly not silence.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i)
    v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  return v;
}

// The messages of an error and the errors nested in it, outermost first.
std::vector<std::string> chain(const std::exception& e) {
  std::vector<std::string> out{e.what()};
  try {
    // Does nothing when the exception carries no nested one, which ends the recursion. Only nested
    // exceptions derived from std::exception are collected; another type would escape to the
    // caller.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    auto rest = chain(inner);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

class WhisperDownloadTest : public ::testing::Test {
 protected:
  WhisperDownloadTest() : runtime_(zc_runtime::RuntimeOptions{2, 2}) {
    runtime_.start();
    server_.start();
    // Process id and test name together give each test its own folder. It is cleared but not
    // created here, so a download has to cope with a folder that does not exist.
    folder_ = fs::temp_directory_path() / ("zc-asr-models-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    config_.threads = 2;
  }
  ~WhisperDownloadTest() override {
    server_.stop();
    runtime_.stop();
    fs::remove_all(folder_);
  }

  // A spec for `bytes`, as if the repository published them.
  ModelSpec spec_for(const std::string& bytes, std::string file = "ggml-tiny-test.bin") {
    // Size and digest describe exactly these bytes, so a reply differing in length or content must
    // fail verification. The default file name is what leads to the id "whisper:tiny-test".
    return ModelSpec{"Whisper Test", std::move(file), sha256_of(bytes), bytes.size()};
  }
  std::string sha256_of(const std::string& bytes) {
    // Kept outside folder_, so that hashing never adds an entry to what folder_files() reports.
    const fs::path tmp = fs::temp_directory_path() / ("zc-asr-sha-" + std::to_string(::getpid()));
    write_file(tmp, bytes);
    auto digest = sha256_file(tmp);
    fs::remove(tmp);
    return digest;
  }
  // Tests call this again for the same path and count on the newest reply being the one served.
  void serve(const ModelSpec& spec, zc_test::Reply reply) {
    server_.on("GET", "/" + spec.file, std::move(reply));
  }
  std::shared_ptr<WhisperAsr> prepare(const ModelSpec& spec, bool allow_download) {
    auto progress = [this](std::uint64_t n) {
      // The callback may run on a runtime thread while the test thread owns the vector, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      progress_.push_back(n);
    };
    return runtime_.block_on(prepare_from_repository(server_.base_url() + "/", spec, folder_,
                                                     config_, allow_download, progress));
  }
  // The messages of the failure of a preparation, or empty when it succeeds.
  std::vector<std::string> failure(const ModelSpec& spec, bool allow_download) {
    // Because success gives an empty list, callers that use .at(0) also fail when a preparation
    // unexpectedly succeeds: the access throws.
    try {
      prepare(spec, allow_download);
    } catch (const std::exception& e) {
      return chain(e);
    }
    return {};
  }
  std::vector<std::string> folder_files() {
    std::vector<std::string> names;
    // A missing folder counts as an empty one, so "no file left" holds whether or not the folder
    // was created.
    if (!fs::exists(folder_)) return names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order; sorting makes the exact comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  zc_runtime::Runtime runtime_;
  zc_test::HttpServer server_;
  fs::path folder_;
  zc_core::config::WhisperConfig config_;
  std::mutex mu_;
  std::vector<std::uint64_t> progress_;
};

TEST_F(WhisperDownloadTest, DownloadsVerifiesAndLoadsThenUsesTheCachedFile) {
  const std::string model = read_file(tiny_model());
  const ModelSpec spec = spec_for(model);
  // Streamed in pieces so that progress shows up along the way.
  std::vector<std::string> pieces;
  // Pieces of 1 MiB; substr shortens the last one. A model of 2.5 MiB would give two full pieces
  // and one of half a MiB.
  for (std::size_t at = 0; at < model.size(); at += 1 << 20) pieces.push_back(model.substr(at, 1 << 20));
  serve(spec, zc_test::Reply::stream(pieces, 1ms, false));

  auto asr = prepare(spec, true);
  ASSERT_NE(asr, nullptr);
  EXPECT_EQ(asr->id(), "whisper:tiny-test");
  EXPECT_EQ(folder_files(), (std::vector<std::string>{spec.file}));
  EXPECT_EQ(read_file(folder_ / spec.file), model);
  const auto requests = server_.requests();
  // Fatal on a mismatch, since the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/" + spec.file);
  EXPECT_EQ(requests[0].query, "download=true");
  {
    // The lock is confined to this block because the next preparation reports progress through the
    // same mutex; holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    ASSERT_GE(progress_.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
    EXPECT_LT(progress_.front(), spec.size);
    EXPECT_EQ(progress_.back(), spec.size);
    // Emptied so that the second preparation's reports can be checked on their own: a cached file
    // reports its full size exactly once.
    progress_.clear();
  }

  // Present and valid: loaded without a request, even when downloads are not allowed.
  EXPECT_NE(prepare(spec, false), nullptr);
  EXPECT_EQ(server_.request_count(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(progress_, (std::vector<std::uint64_t>{spec.size}));
}

TEST_F(WhisperDownloadTest, FailedDownloadsLeaveNoFile) {
  const std::string body(4000, 'm');
  const ModelSpec spec = spec_for(body);
  const std::string verification = "Local transcription model failed verification";
  const std::string download_failed = "Local transcription model download failed";
  // The expected message separates two kinds of failure. A reply that arrives complete but has the
  // wrong content fails verification: 8000, 4001 or 3999 bytes against the 4000 expected, or 4000
  // bytes of another letter. An error status or a broken connection is a failed download.
  const struct {
    const char* name;
    zc_test::Reply reply;
    std::string message;
  } cases[] = {
      {"too many bytes", zc_test::Reply::stream({body, body}, 0ms, false), verification},
      {"too many bytes, chunked", zc_test::Reply::stream({body, "x"}, 0ms, true), verification},
      {"one byte short", zc_test::Reply::text(200, body.substr(1)), verification},
      {"wrong digest", zc_test::Reply::text(200, std::string(4000, 'n')), verification},
      {"not found", zc_test::Reply::text(404, "Entry not found"), download_failed},
      {"server error", zc_test::Reply::text(503, "busy"), download_failed},
      {"cut mid-body",
       [&] {
         zc_test::Reply r = zc_test::Reply::text(200, body);
         r.drop = zc_test::Drop::MidBody;
         // The connection breaks after 1000 of the 4000 bytes, so a partial body has already
         // arrived when the transfer fails.
         r.drop_after = 1000;
         return r;
       }(),
       download_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(spec, c.reply);
    const auto messages = failure(spec, true);
    // Fatal, because messages[0] is read next; it ends the whole test, not just this case.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], c.message);
    if (c.message == download_failed) {
      EXPECT_GE(messages.size(), 2u);  // the cause is kept
    }
    EXPECT_EQ(folder_files(), std::vector<std::string>{});  // no partial or final file
  }
}

TEST_F(WhisperDownloadTest, MissingOrInvalidWithoutDownload) {
  const std::string model = read_file(tiny_model());
  const ModelSpec spec = spec_for(model);
  fs::create_directories(folder_);

  // The three checks of cached() in this test show that it looks at presence and size but not at
  // content; the digest is left to the preparation.
  EXPECT_FALSE(spec.cached(folder_));
  // Comparing the whole list also shows that a plainly missing file has no nested cause.
  EXPECT_EQ(failure(spec, false),
            (std::vector<std::string>{"Local transcription model is missing or invalid"}));

  write_file(folder_ / spec.file, model.substr(1));  // one byte short
  EXPECT_FALSE(spec.cached(folder_));
  EXPECT_EQ(failure(spec, false).at(0), "Local transcription model is missing or invalid");

  std::string corrupt = model;
  // Flipping one bit always changes the byte and leaves the length alone, so only the digest can
  // tell the files apart.
  corrupt[100] ^= 1;  // right size, wrong digest: reported, never loaded
  write_file(folder_ / spec.file, corrupt);
  EXPECT_TRUE(spec.cached(folder_));
  EXPECT_EQ(failure(spec, false).at(0), "Local transcription model is missing or invalid");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WhisperDownloadTest, WrongDigestIsRemovedAndDownloadedAgain) {
  const std::string model = read_file(tiny_model());
  const ModelSpec spec = spec_for(model);
  fs::create_directories(folder_);
  std::string corrupt = model;
  corrupt[100] ^= 1;
  write_file(folder_ / spec.file, corrupt);

  // A failed download does not leave the bad file behind to be taken later.
  serve(spec, zc_test::Reply::text(503, "busy"));
  EXPECT_EQ(failure(spec, true).at(0), "Local transcription model download failed");
  EXPECT_EQ(folder_files(), std::vector<std::string>{});

  // The failed attempt removed the bad file, so it is put back to show that a successful download
  // replaces it.
  write_file(folder_ / spec.file, corrupt);
  serve(spec, zc_test::Reply::text(200, model, "application/octet-stream"));
  EXPECT_NE(prepare(spec, true), nullptr);
  EXPECT_EQ(read_file(folder_ / spec.file), model);
  EXPECT_EQ(folder_files(), (std::vector<std::string>{spec.file}));
}

TEST_F(WhisperDownloadTest, ANonModelFileFailsToLoad) {
  const std::string junk = "this is not a whisper model at all";
  // The spec is made from the junk itself, so size and digest match and the failure can only come
  // from loading.
  const ModelSpec spec = spec_for(junk, "ggml-junk.bin");
  serve(spec, zc_test::Reply::text(200, junk));
  const auto messages = failure(spec, true);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Could not load local transcription model");
  EXPECT_NE(messages[1].find("bad magic"), std::string::npos) << messages[1];
  EXPECT_EQ(folder_files(), (std::vector<std::string>{"ggml-junk.bin"}));  // verified, kept
}

TEST(WhisperModels, SpecsAndIds) {
  using zc_core::config::LocalAsrModel;
  const struct {
    LocalAsrModel model;
    const char* label;
    const char* file;
    std::uint64_t size;
    const char* id;
  } cases[] = {
      {LocalAsrModel::kTiny, "Whisper Tiny Q5", "ggml-tiny-q5_1.bin", 32'152'673, "whisper:tiny-q5_1"},
      {LocalAsrModel::kBase, "Whisper Base Q5", "ggml-base-q5_1.bin", 59'707'625, "whisper:base-q5_1"},
      {LocalAsrModel::kSmall, "Whisper Small Q5", "ggml-small-q5_1.bin", 190'085'487,
       "whisper:small-q5_1"},
  };
  for (const auto& c : cases) {
    const ModelSpec& spec = model_spec(c.model);
    EXPECT_EQ(spec.label, c.label);
    EXPECT_EQ(spec.file, c.file);
    EXPECT_EQ(spec.size, c.size);
    // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(spec.sha256.size(), 64u);
    // The id is the file name without "ggml-" and ".bin", behind "whisper:"; "ggml-tiny-q5_1.bin"
    // becomes "whisper:tiny-q5_1".
    EXPECT_EQ(adapter_id_for(spec.file), c.id);
  }
  // One pinned revision (the one whose files have the digests above), never a branch.
  EXPECT_TRUE(model_repository().starts_with("https://")) << model_repository();
  EXPECT_TRUE(model_repository().ends_with("/resolve/5359861c739e955e79d9a303bcbc70fb988958b1"))
      << model_repository();
}

// Loads the model once for the suite and shares it between tests, while the runtime belongs to the
// single test. Tests therefore must not replace or reset asr_.
class WhisperDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zc_core::config::WhisperConfig config;
    config.threads = 2;
    const ModelSpec spec{"Whisper Test", "ggml-tiny-test.bin", "", 0};
    asr_ = WhisperAsr::load(spec, tiny_model(), config);
  }
  // Releases the model when the suite ends instead of leaving it to static destruction at program
  // exit.
  static void TearDownTestSuite() { asr_.reset(); }
  WhisperDecodeTest() : runtime_(zc_runtime::RuntimeOptions{2, 2}) { runtime_.start(); }

  std::vector<AsrSegment> decode(const std::vector<float>& audio, std::optional<std::string> lang) {
    // Blocks until the coroutine is done, so the caller's audio outlives the view the coroutine
    // has of it.
    return runtime_.block_on(asr_->transcribe(audio, std::move(lang)));
  }

  static std::shared_ptr<WhisperAsr> asr_;
  zc_runtime::Runtime runtime_;
};

std::shared_ptr<WhisperAsr> WhisperDecodeTest::asr_;

TEST_F(WhisperDecodeTest, DecodesSegmentsWithinTheChunk) {
  // The generated model says "Hello" from 0 to 1 s; a shorter chunk cuts the segment at its end.
  const struct {
    const char* name;
    // At 16 samples per millisecond, 8000 samples are 500 ms, which is where the one-second
    // segment is cut.
    std::size_t samples;
    // A region after "-" or "_" is dropped, so "pt-BR" decodes as "pt". No value, an unknown code
    // or a full language name falls back to detection, which gives "en" for this model.
    std::optional<std::string> lang;
    std::vector<AsrSegment> expected;
  } cases[] = {
      {"two seconds, detected language", 32000, std::nullopt, {{"Hello", 0, 1000, "en"}}},
      {"cut at the end", 8000, std::nullopt, {{"Hello", 0, 500, "en"}}},
      {"regional code", 16000, "pt-BR", {{"Hello", 0, 1000, "pt"}}},
      {"underscore", 16000, "zh_CN", {{"Hello", 0, 1000, "zh"}}},
      {"unknown code detects", 16000, "xx-YY", {{"Hello", 0, 1000, "en"}}},
      {"full name is no code", 16000, "german", {{"Hello", 0, 1000, "en"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(tone(c.samples), c.lang), c.expected);
  }
}

TEST_F(WhisperDecodeTest, SilenceAndNothingGiveNoSegments) {
  EXPECT_TRUE(decode({}, std::nullopt).empty());
  // The same length as the two-second tone that yields "Hello", so it is the silence and not the
  // duration that suppresses the segment.
  EXPECT_TRUE(decode(std::vector<float>(32000, 0.0f), std::nullopt).empty());
}

TEST_F(WhisperDecodeTest, OutputCarriesIdAndZeroPrice) {
  const auto audio = tone(16000);
  auto out = runtime_.block_on(asr_->transcribe_output(audio, std::nullopt));
  EXPECT_EQ(out.adapter, "whisper:tiny-test");
  EXPECT_EQ(out.usd_per_minute, 0.0);
  EXPECT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(asr_->usd_per_minute(), 0.0);
}

TEST_F(WhisperDecodeTest, ConcurrentChunksShareTheModel) {
  auto shared = asr_;
  std::vector<std::future<std::vector<AsrSegment>>> futures;
  // The coroutines only view this vector, so it has to stay alive and unchanged until the last
  // future is read.
  const auto audio = tone(16000);
  for (int i = 0; i < 4; ++i) {
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine frame,
    // whereas captures would live in the lambda object, which is gone after this iteration while
    // the coroutine may still be running. The shared_ptr parameter also keeps the model alive for
    // each task.
    auto task = [](std::shared_ptr<WhisperAsr> a,
                   std::span<const float> s) -> Task<std::vector<AsrSegment>> {
      co_return co_await a->transcribe(s, std::nullopt);
    };
    futures.push_back(boost::asio::co_spawn(runtime_.executor(), task(shared, audio),
                                            boost::asio::use_future));
  }
  // get() waits for its task and rethrows an exception from it, so a failed decode fails the test.
  for (auto& f : futures) EXPECT_EQ(f.get(), (std::vector<AsrSegment>{{"Hello", 0, 1000, "en"}}));
}

TEST(WhisperLoad, ANonModelFileIsRefused) {
  const fs::path junk = fs::temp_directory_path() / ("zc-asr-junk-" + std::to_string(::getpid()));
  // As long as the size in the spec below, so the length gives no reason for the refusal.
  write_file(junk, std::string(64, '\0'));
  try {
    WhisperAsr::load(ModelSpec{"x", "ggml-x.bin", "", 64}, junk, {});
    // Records a failure without throwing, so the handler below is not entered and the file is
    // still removed.
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(chain(e).at(0), "Could not load local transcription model");
  }
  fs::remove(junk);
}

}  // namespace
