// Staging the speaker-model update that ships in the application's model folder, and what the
// model preparation does with it and with the service's offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "voice_model_updates.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;
using speakers::updates::write_manifest;

class BundledUpdate : public SpeakerTest {
 protected:
  fs::path bundle() const { return dir_.path() / "bundle"; }
  fs::path cache() const { return mini_update().cache_path(data_dir()); }
  std::string stage() {
    return error_of([&] { engine_->stage_bundled_voice_update(bundle()); });
  }
  // Lists leftover ".part" files beside the cached model. With the error_code overload, a cache
  // folder that does not exist gives an empty list instead of an exception.
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache().parent_path(), ec))
      if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    return out;
  }
  // A manifest of exactly `size` bytes: the update's text padded with spaces.
  static std::string padded_manifest(std::size_t size) {
    // `size` must not be below the manifest's own length, or the unsigned subtraction wraps round.
    // Spaces after JSON text are plain whitespace to a parser, so the padded manifest differs from
    // the real one in length alone.
    std::string text = write_manifest(mini_update());
    text.append(size - text.size(), ' ');
    return text;
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    // 0 stands for a file that stat cannot find, so callers must rule out 0 before comparing: two
    // missing files would look equal.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(BundledUpdate, StagesAVerifiedBundleIntoTheCacheAndThePendingSlot) {
  const std::string model = file_bytes(model_file("voice-mini.onnx"));
  std::string other = model;
  // Flips one bit in the middle: the length stays right, so only the digest can tell this model
  // from the shipped one.
  other[other.size() / 2] ^= 1;
  const std::string one_short = model.substr(0, model.size() - 1);
  const VoiceModelUpdate downloaded{"downloaded-mini", 9, 1, {}, std::string(64, 'd'), "0.1.0"};
  // Records the update as already applied at the given version. The bundle ships at version 2, so
  // 2 leaves nothing to stage, while 1 is older and lets staging go on.
  auto apply_version = [this](std::uint64_t version) {
    engine_->store()->switch_voice_model(write_manifest(mini_update(version)), "campplus-mini", {});
  };
  // The rows of 32,768 and 32,769 bytes pin the manifest limit as inclusive: the first stages, the
  // second is refused. Rows with no error and nothing staged are quiet skips: no manifest in the
  // folder, or the version already applied.
  const struct {
    const char* name;
    std::function<void()> setup;  // after the bundle was shipped
    std::string error;            // a part of the message; empty: success
    bool staged;
    std::optional<VoiceModelUpdate> pending_before = std::nullopt;
  } cases[] = {
      {"a folder without mini.json", [&] { fs::remove(bundle() / "mini.json"); }, "", false},
      {"a valid bundle", [] {}, "", true},
      {"a manifest of 32,768 bytes",
       [&] { write_bytes(bundle() / "mini.json", padded_manifest(32768)); }, "", true},
      {"a manifest of 32,769 bytes",
       [&] { write_bytes(bundle() / "mini.json", padded_manifest(32769)); },
       "Voice update manifest is too large", false},
      {"a manifest that does not parse", [&] { write_bytes(bundle() / "mini.json", "{"); },
       "line 1", false},
      {"a manifest that does not validate",
       [&] { write_bytes(bundle() / "mini.json", write_manifest(mini_update(0))); },
       "Invalid voice model ID", false},
      {"a model one byte short", [&] { write_bytes(bundle() / "campplus-mini.onnx", one_short); },
       "Bundled voice update checksum did not match", false},
      {"a model of the size with another digest",
       [&] { write_bytes(bundle() / "campplus-mini.onnx", other); },
       "Bundled voice update checksum did not match", false},
      {"no model", [&] { fs::remove(bundle() / "campplus-mini.onnx"); },
       "No such file or directory", false},
      {"applied at the same version", [&] { apply_version(2); }, "", false},
      {"applied at an older version", [&] { apply_version(1); }, "", true},
      {"a pending download of a higher version is replaced", [] {}, "", true, downloaded},
      {"a pending download stays when nothing is staged",
       [&] { fs::remove(bundle() / "mini.json"); }, "", false, downloaded},
      {"a stale cached copy is replaced", [&] { write_bytes(cache(), "stale"); }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    start(offline_config(), model_options());
    ship_update(bundle(), mini_update());
    c.setup();
    // Set after the start and the setup, so the slot holds just this row's value, whatever those
    // steps left in it.
    engine_->voice_state().pending_voice_update.set(c.pending_before);
    // Read after the setup, so a copy the setup wrote counts as the earlier state. When nothing is
    // staged, the cache must still match this, including being absent.
    const std::optional<std::string> cached_before =
        fs::exists(cache()) ? std::optional(file_bytes(cache())) : std::nullopt;

    const std::string got = stage();
    if (c.error.empty())
      EXPECT_EQ(got, "(no error)");
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_EQ(engine_->pending_voice_model_update(),
              c.staged ? std::optional(mini_update()) : c.pending_before);
    if (c.staged)
      EXPECT_EQ(file_bytes(cache()), model);
    else
      EXPECT_EQ(fs::exists(cache()) ? std::optional(file_bytes(cache())) : std::nullopt,
                cached_before);
    EXPECT_EQ(part_files(), std::vector<std::string>{});
    discard_engine();
  }
}

TEST_F(BundledUpdate, StagingTwiceCopiesTheModelOnce) {
  start(offline_config(), model_options());
  ship_update(bundle(), mini_update());
  ASSERT_EQ(stage(), "(no error)");
  const ino_t first = inode(cache());
  ASSERT_NE(first, 0u);
  // Emptying the slot gives the last expectation its meaning: the second staging has to fill it
  // again although it copies nothing.
  engine_->voice_state().pending_voice_update.set(std::nullopt);
  ASSERT_EQ(stage(), "(no error)");
  // A copy made as a new file and renamed into place would carry another inode; the same one shows
  // that the cached file was kept.
  EXPECT_EQ(inode(cache()), first);
  EXPECT_EQ(engine_->pending_voice_model_update(), mini_update());
}

TEST_F(BundledUpdate, AFailedStagingIsLoggedAndThePreparationGoesOn) {
  std::string damaged = file_bytes(model_file("voice-mini.onnx"));
  damaged[10] ^= 1;
  // The damaged model goes into the resource folder, where the engine's own preparation picks up a
  // bundle, so no direct call to stage() is needed. One changed byte keeps the length and breaks
  // the checksum.
  ship_update(resource_dir(), mini_update(), &damaged);
  zc_test::LogCapture log;
  start_ready(false);
  EXPECT_EQ(log.count("Could not stage bundled voice model candidate"), 1u);
  EXPECT_EQ(engine_->pending_voice_model_update(), std::nullopt);
}

TEST_F(BundledUpdate, ThePreparationAsksTheServiceOnceTheModelIsReady) {
  zc_test::HttpServer service;
  service.start();
  VoiceModelUpdate offered = mini_update(3);
  offered.mirrors = {service.url("/mini.onnx")};
  service.on("GET", "/v1/voice-models/current", zc_test::Reply::json(200, write_manifest(offered)));
  service.on("GET", "/mini.onnx",
             zc_test::Reply::text(200, file_bytes(model_file("voice-mini.onnx"))));

  // Both runs share one server. The first makes the two requests, so the total of 2 at the end
  // also shows that the run without an address sent none.
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    auto config = offline_config();
    if (reachable) config.service.local_url = service.base_url();
    zc_test::LogCapture log;
    start_ready(false, config);
    if (reachable) {
      EXPECT_TRUE(eventually([&] { return engine_->pending_voice_model_update() == offered; }));
      // Checked as soon as the offer is pending, with no further wait: the model has to be in the
      // cache before the slot names it.
      EXPECT_EQ(file_bytes(offered.cache_path(data_dir())),
                file_bytes(model_file("voice-mini.onnx")));
    } else {
      // Without a service address the check fails; the model stays ready.
      EXPECT_TRUE(eventually([&] { return log.count("No speaker model update available") == 1; }));
      EXPECT_EQ(engine_->voice_model().state, "ready");
    }
    discard_engine();
  }
  EXPECT_EQ(service.request_count(), 2u);  // the listing and the model, once
}

}  // namespace
}  // namespace zc_engine::testing
