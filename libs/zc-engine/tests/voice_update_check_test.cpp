// The speaker-model update check against a loopback service and mirrors: the listing request and
// its limits, the choice of what to download, the mirrors in turn, the cache and the pending slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_speaker/sha256.hpp"
#include "zc_test/http_server.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;
using speakers::updates::write_manifest;
using zc_test::Reply;

constexpr const char* kListing = "/v1/voice-models/current";
// The id in use unless a case names another. It differs from the offered "campplus-mini", so an
// offer is not skipped as already in use.
constexpr const char* kDefaultId = "campplus-zh-en-advanced";

// The model the engine works with; only its id matters to the check.
class ModelInUse final : public zc_speaker::Embedder {
 public:
  explicit ModelInUse(std::string id) : id_(std::move(id)) {}
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float>) const override { return {1.0f}; }

 private:
  std::string id_;
};

// Bytes from a xorshift generator with a fixed seed: the same on every run, and a longer result
// begins with the shorter one. The mirror test relies on this when it drops the first byte of a
// result one byte longer, which gives a file of the same size with other contents.
std::string model_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string sha256_of(std::string_view bytes) {
  zc_speaker::model::Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

// A file that cannot be opened reads as an empty string.
std::string read_cached(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the check against two loopback servers, one for the listing and one for the mirrors, so
// that requests to each can be counted apart. A test calls open(), scripts the replies, then calls
// check() or outcome() and looks at the requests, the cache folder and the pending slot.
class VoiceUpdateCheck : public EngineTest {
 protected:
  // The servers start here because open() and offer() need their addresses.
  VoiceUpdateCheck() : model_(model_bytes(200 * 1024)) {
    service_.start();
    mirrors_.start();
  }

  // A new engine on its own data folder whose service base is `base` (the loopback service by
  // default); each case of a table gets one, since a run asks the service once in 6 hours.
  void open(std::optional<std::string> base = std::nullopt) {
    auto config = offline_config();
    config.service.local_url = base.value_or(service_.base_url());
    // The counter gives data1, data2 and so on, so no cache, applied model or request time carries
    // over from an earlier case.
    data_ = dir_.path() / ("data" + std::to_string(++engines_));
    EngineOptions options;
    options.capture = capture_;
    engine_ = Engine::start_configured(rt_.executor(), data_, config, nullptr, nullptr,
                                       std::nullopt, options);
    // Counting starts here, so a test sees only the requests made after its engine was opened.
    service_.clear_requests();
    mirrors_.clear_requests();
  }

  // An update that describes model_ truthfully, with its real size and digest. A case makes a
  // download fail by what the mirror serves, not by changing the offer.
  VoiceModelUpdate offer(std::vector<std::string> mirror_paths, std::uint64_t version = 2) const {
    VoiceModelUpdate u{"campplus-mini", version, model_.size(), {}, sha256_of(model_), "0.1.0"};
    for (const auto& p : mirror_paths) u.mirrors.push_back(mirrors_.url(p));
    return u;
  }
  void list(const VoiceModelUpdate& u) {
    service_.on("GET", kListing, Reply::json(200, write_manifest(u)));
  }

  std::optional<VoiceModelUpdate> check(std::optional<std::string> in_use = kDefaultId) {
    std::shared_ptr<const zc_speaker::Embedder> model;
    // Without an id the model stays null, which stands for an engine with no voiceprint model
    // loaded.
    if (in_use) model = std::make_shared<ModelInUse>(*in_use);
    return rt_.block_on(engine_->check_voice_model_update(model));
  }
  // The check's result as text: "none", the offered update's "id@version", or the error.
  std::string outcome(std::optional<std::string> in_use = kDefaultId) {
    try {
      const auto r = check(std::move(in_use));
      return r ? r->id + "@" + std::to_string(r->version) : "none";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path cache_dir() const { return data_ / "models" / "voice"; }
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing cache folder gives an empty range instead of an exception, so
    // a check that never downloaded reports no part files.
    for (const auto& e : fs::directory_iterator(cache_dir(), ec)) {
      if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<std::string> paths(const zc_test::HttpServer& server) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  const std::string model_;
  zc_test::HttpServer service_;
  zc_test::HttpServer mirrors_;
  fs::path data_;
  int engines_ = 0;
};

// The first check of each case ends without an update, in three different ways, and each of them
// uses up the six hours.
TEST_F(VoiceUpdateCheck, AsksTheServiceAtMostOnceInSixHoursWhateverTheOutcome) {
  const struct {
    const char* name;
    Reply first;
    std::string first_outcome;
  } cases[] = {
      {"nothing offered", Reply::text(404, "no"), "none"},
      {"service failure", Reply::text(500, "down"), "HTTP 500"},
      {"listing that does not parse", Reply::json(200, "{"), "line 1"},
  };
  for (const auto& c : cases) {
    open();
    service_.on("GET", kListing, c.first);
    EXPECT_NE(outcome().find(c.first_outcome), std::string::npos) << c.name;
    // From here a good update is on offer and its mirror would serve it, so "none" from the second
    // check can only come from the time limit. An earlier error is not reported again either.
    list(offer({"/a"}));
    mirrors_.on("GET", "/a", Reply::text(200, model_));
    EXPECT_EQ(outcome(), "none") << c.name;
    EXPECT_EQ(paths(service_), std::vector<std::string>{kListing}) << c.name;
    EXPECT_EQ(mirrors_.request_count(), 0u) << c.name;
  }
}

TEST_F(VoiceUpdateCheck, AnUntrustedServiceBaseIsRefusedWithoutCountingAsARequest) {
  open("http://192.168.1.20:9");
  EXPECT_EQ(outcome(), "Voice model listing requires HTTPS");
  // The same error again shows that the refusal did not start the six hours; otherwise this check
  // would answer "none", as in the test above.
  EXPECT_EQ(outcome(), "Voice model listing requires HTTPS");
  // Plain http is accepted for the loopback service. The running engine takes the new address, and
  // its first real request goes out at once.
  engine_->update_config([&](auto& c) { c.service.local_url = service_.base_url(); });
  service_.on("GET", kListing, Reply::text(204, ""));
  EXPECT_EQ(outcome(), "none");
  EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(VoiceUpdateCheck, AListingHeldBackIsGivenUpAfterEightSeconds) {
  open();
  Reply held = Reply::json(200, write_manifest(offer({"/a"})));
  // Well past the limit of 8 s, so a wait below 11 s shows that the check gave up by itself and
  // did not receive the reply.
  held.delay = 12s;
  service_.on("GET", kListing, held);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(got.find("timed out"), std::string::npos) << got;
  EXPECT_GE(waited, 8s);
  EXPECT_LT(waited, 11s);
  EXPECT_EQ(mirrors_.request_count(), 0u);
}

TEST_F(VoiceUpdateCheck, NothingIsAskedWithVoiceprintsOffOrNoModel) {
  open();
  list(offer({"/a"}));
  // The engine is new and a valid listing is ready, so neither the time limit nor an empty service
  // explains the lack of requests.
  EXPECT_EQ(outcome(std::nullopt), "none");
  engine_->update_config([](auto& c) { c.voiceprints.enabled = false; });
  EXPECT_EQ(outcome(), "none");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(VoiceUpdateCheck, ListingAnswers) {
  // A valid listing padded with spaces to exactly `size` bytes, offering the model in use.
  const std::string in_use = "in-use-mini";
  // Trailing spaces are valid JSON, so only the size can make the listing fail. `size` must not be
  // below the length of the bare manifest, or the subtraction wraps around.
  const auto padded = [&](std::size_t size) {
    // An offer of the model in use ends as "none" once it has been read, so the missing mirrors
    // and the made-up digest are never needed.
    VoiceModelUpdate u{in_use, 2, 1, {}, std::string(64, 'a'), "0.1.0"};
    std::string text = write_manifest(u);
    text.append(size - text.size(), ' ');
    return text;
  };
  // An update already waiting. When the service offers nothing, the check returns this one instead
  // of "none".
  const VoiceModelUpdate pending{"older-mini", 1, 1, {}, std::string(64, 'b'), "0.1.0"};
  const struct {
    const char* name;
    std::function<void()> script;
    bool with_pending;
    std::string outcome;
    std::vector<std::string> listing_paths;
  } cases[] = {
      {"204 with a pending update",
       [&] { service_.on("GET", kListing, Reply::text(204, "")); },
       true,
       "older-mini@1",
       {kListing}},
      {"404 with a pending update",
       [&] { service_.on("GET", kListing, Reply::text(404, "")); },
       true,
       "older-mini@1",
       {kListing}},
      {"404 and nothing pending",
       [&] { service_.on("GET", kListing, Reply::text(404, "")); },
       false,
       "none",
       {kListing}},
      {"32,768 bytes are read",
       [&] { service_.on("GET", kListing, Reply::json(200, padded(32768))); },
       false,
       "none",
       {kListing}},
      {"32,769 bytes are too many",
       [&] { service_.on("GET", kListing, Reply::json(200, padded(32769))); },
       false,
       "Voice model listing is too large",
       {kListing}},
      {"32,769 bytes in pieces",
       [&] {
         const std::string text = padded(32769);
         // The pieces hold 20,000 and 12,769 bytes. Neither is too large alone, so the limit has
         // to apply to their sum.
         service_.on("GET", kListing,
                     Reply::stream({text.substr(0, 20000), text.substr(20000)}, 0ms));
       },
       false,
       "Voice model listing is too large",
       {kListing}},
      {"two redirects are followed",
       [&] {
         // The first target is a bare path and the second a full address; both forms are followed.
         service_.on("GET", kListing, Reply::redirect(302, "/r1"));
         service_.on("GET", "/r1", Reply::redirect(307, service_.url("/r2")));
         service_.on("GET", "/r2", Reply::json(200, padded(200)));
       },
       false,
       "none",
       {kListing, "/r1", "/r2"}},
      {"a third redirect is not followed",
       [&] {
         service_.on("GET", kListing, Reply::redirect(302, "/r1"));
         service_.on("GET", "/r1", Reply::redirect(302, "/r2"));
         service_.on("GET", "/r2", Reply::redirect(302, "/r3"));
         // /r3 would serve a good listing, but it is not requested: the reply of /r2 is taken as
         // the listing and fails to parse.
         service_.on("GET", "/r3", Reply::json(200, padded(200)));
       },
       false,
       "JSON syntax error",
       {kListing, "/r1", "/r2"}},
      {"a redirect to plain http on the network is not followed",
       [&] { service_.on("GET", kListing, Reply::redirect(302, "http://192.168.1.20:9/v")); },
       false,
       "JSON syntax error",
       {kListing}},
  };
  for (const auto& c : cases) {
    open();
    // Set after open(), since the slot belongs to the engine that open() has just created.
    if (c.with_pending) engine_->voice_state().pending_voice_update.set(pending);
    c.script();
    const std::string got = outcome(in_use);
    // An expected outcome that begins with "JSON" stands for any parser error, whose exact wording
    // is not fixed here. It has to be an error, and none of the check's own "Voice model"
    // messages.
    if (c.outcome.starts_with("JSON")) {
      EXPECT_NE(got, "none") << c.name;  // the redirect itself reached the parser
      EXPECT_EQ(got.find("Voice model"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
    EXPECT_EQ(paths(service_), c.listing_paths) << c.name;
    // No listing answer in the table changes the slot, whether it was filled or empty.
    EXPECT_EQ(engine_->pending_voice_model_update(),
              c.with_pending ? std::optional(pending) : std::nullopt)
        << c.name;
  }
}

TEST_F(VoiceUpdateCheck, MirrorsAreTriedInTurnAndOnlyAVerifiedFileIsKept) {
  // Version 1 is below the offered 2, so it does not hold back the download. It is there to show
  // whether a failed one leaves the slot alone.
  const VoiceModelUpdate older{"older-mini", 1, 1, {}, std::string(64, 'b'), "0.1.0"};
  const std::string short_body = model_.substr(0, model_.size() - 1);
  const std::string long_body = model_ + "x";
  Reply cut = Reply::text(200, model_);
  cut.drop = zc_test::Drop::MidBody;
  // The connection drops after 102,400 of the 204,800 bytes.
  cut.drop_after = model_.size() / 2;
  // Each failure is told apart by its message: a short or different file fails on the digest, a
  // longer one on the declared size. When several mirrors fail, the error of the last one tried is
  // reported.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Reply>> mirrors;  // the listed ones first
    std::string outcome;
    // The redirect case sets this to 1, so /b is served but not listed and can be reached only
    // through /a.
    std::size_t listed = 2;  // at most
  } cases[] = {
      {"one good mirror", {{"/a", Reply::text(200, model_)}}, "campplus-mini@2"},
      {"a short first mirror, then a good one",
       {{"/a", Reply::text(200, short_body)}, {"/b", Reply::text(200, model_)}},
       "campplus-mini@2"},
      {"a redirect to the file",
       {{"/a", Reply::redirect(302, "/b")}, {"/b", Reply::text(200, model_)}},
       "campplus-mini@2",
       1},
      {"one byte short",
       {{"/a", Reply::text(200, short_body)}},
       "Voice model checksum did not match"},
      {"another file of the same size",
       {{"/a", Reply::text(200, model_bytes(model_.size() + 1).substr(1))}},
       "Voice model checksum did not match"},
      {"one byte too many",
       {{"/a", Reply::text(200, long_body)}},
       "Voice model download exceeds the declared size"},
      {"the last error wins",
       {{"/a", Reply::text(200, long_body)}, {"/b", Reply::text(200, short_body)}},
       "Voice model checksum did not match"},
      {"a status error, then too many bytes",
       {{"/a", Reply::text(503, "busy")}, {"/b", Reply::text(200, long_body)}},
       "Voice model download exceeds the declared size"},
      {"cut mid-body", {{"/a", cut}}, "connection lost"},
      {"no mirrors", {}, "No usable voice model mirror"},
  };
  for (const auto& c : cases) {
    open();
    engine_->voice_state().pending_voice_update.set(older);
    std::vector<std::string> listed;
    for (const auto& [path, reply] : c.mirrors) {
      mirrors_.on("GET", path, reply);
      // Every reply is scripted on the server, but only the first `listed` paths go into the
      // offer.
      if (listed.size() < c.listed) listed.push_back(path);
    }
    const VoiceModelUpdate offered = offer(listed);
    list(offered);
    const std::string got = outcome();
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.name << ": " << got;
    // Whatever the outcome, no partial download stays in the cache folder.
    EXPECT_EQ(part_files(), std::vector<std::string>{}) << c.name;
    const fs::path cache = offered.cache_path(data_);
    // Only a complete, matching file reaches the cache and replaces the pending update; after a
    // failure there is no cached file and the older update is still pending.
    if (c.outcome == "campplus-mini@2") {
      EXPECT_EQ(read_cached(cache), model_) << c.name;
      EXPECT_EQ(engine_->pending_voice_model_update(), offered) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(cache)) << c.name;
      EXPECT_EQ(engine_->pending_voice_model_update(), older) << c.name;
    }
  }
}

TEST_F(VoiceUpdateCheck, NothingIsDownloadedForWhatIsAppliedInUseOrPending) {
  // The offer is version 2. An applied or pending version of 2 or more makes it unnecessary, while
  // version 1 in both places lets it through. The model in use is recognised by its id.
  const struct {
    const char* name;
    std::optional<std::uint64_t> applied_version;
    std::optional<std::uint64_t> pending_version;
    std::string in_use;
    std::string outcome;
  } cases[] = {
      {"applied at the offered version", 2, std::nullopt, kDefaultId, "none"},
      {"applied at a later version", 3, std::nullopt, kDefaultId, "none"},
      {"the model in use", std::nullopt, std::nullopt, "campplus-mini", "none"},
      {"pending at the offered version", std::nullopt, 2, kDefaultId, "pending-mini@2"},
      {"pending at a later version", std::nullopt, 5, kDefaultId, "pending-mini@5"},
      {"applied and pending older", 1, 1, kDefaultId, "campplus-mini@2"},
  };
  for (const auto& c : cases) {
    open();
    const VoiceModelUpdate offered = offer({"/a"});
    list(offered);
    mirrors_.on("GET", "/a", Reply::text(200, model_));
    if (c.applied_version) {
      VoiceModelUpdate applied = offered;
      // The applied and pending updates get ids of their own, so a skipped download cannot come
      // from an equal id, and the outcome shows which update was returned: "pending-mini@5" is the
      // waiting one, not the offer.
      applied.id = "applied-mini";
      applied.version = *c.applied_version;
      engine_->store()->switch_voice_model(write_manifest(applied), applied.id, {});
    }
    if (c.pending_version) {
      VoiceModelUpdate pending = offered;
      pending.id = "pending-mini";
      pending.version = *c.pending_version;
      engine_->voice_state().pending_voice_update.set(pending);
    }
    EXPECT_EQ(outcome(c.in_use), c.outcome) << c.name;
    // One download when the offer itself is the outcome, and none in the other cases.
    EXPECT_EQ(mirrors_.request_count(), c.outcome == "campplus-mini@2" ? 1u : 0u) << c.name;
  }
}

TEST_F(VoiceUpdateCheck, AVerifiedCachedCopyIsReusedAndAnotherIsReplaced) {
  for (const bool matching : {true, false}) {
    open();
    const VoiceModelUpdate offered = offer({"/a"});
    list(offered);
    mirrors_.on("GET", "/a", Reply::text(200, model_));
    const fs::path cache = offered.cache_path(data_);
    // The folder has to exist first: opening a file for writing does not create it.
    fs::create_directories(cache.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the check reads them.
    std::ofstream(cache, std::ios::binary) << (matching ? model_ : std::string("stale"));
    EXPECT_EQ(outcome(), "campplus-mini@2") << matching;
    // A copy with the right contents saves the download. "stale" fails verification and is fetched
    // anew, and both ways end with the same file and the same pending update.
    EXPECT_EQ(mirrors_.request_count(), matching ? 0u : 1u) << matching;
    EXPECT_EQ(read_cached(cache), model_) << matching;
    EXPECT_EQ(engine_->pending_voice_model_update(), offered) << matching;
  }
}

TEST_F(VoiceUpdateCheck, ConcurrentChecksSendOneListingRequest) {
  open();
  const VoiceModelUpdate offered = offer({"/a"});
  Reply slow = Reply::json(200, write_manifest(offered));
  // The delay holds the first listing request open long enough for the other thread's check to
  // begin meanwhile.
  slow.delay = 200ms;
  service_.on("GET", kListing, slow);
  mirrors_.on("GET", "/a", Reply::text(200, model_));
  std::optional<VoiceModelUpdate> first, second;
  std::thread other([&] { second = check(); });
  first = check();
  // The join comes before `second` is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(first, offered);
  // The check that sent no request still returns the update rather than nothing, and the file is
  // downloaded only once.
  EXPECT_EQ(second, offered);
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(mirrors_.request_count(), 1u);
}

}  // namespace
}  // namespace zc_engine::testing
