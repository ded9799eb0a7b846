// Switching to a newer speaker model: every voice sample computed again in one switch, refusals
// that change nothing, the applied model at the next start, the bundled model restored when the
// applied one cannot be loaded, and enrolled voices still recognised after the switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "voice_model_updates.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_speaker/onnx_embedder.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;

constexpr const char* kFinishRecordings = "Finish active recordings before switching voice models";

class VoiceModelSwitch : public SpeakerTest {
 protected:
  // An engine ready with the default stand-in model whose application folder ships the update,
  // so that the preparation has staged it.
  void start_with_update() {
    ship_update(resource_dir(), mini_update());
    start_ready(false);
    ASSERT_EQ(engine_->pending_voice_model_update(), mini_update());
  }
  // Two voices of two samples each, with the default model; returns the clip ids.
  std::vector<std::string> enrol_two_voices() {
    return {enrol_clip(*engine_, "Bob", synthetic_voice(2, 3)),
            enrol_clip(*engine_, "Bob", synthetic_voice(2, 5)),
            enrol_clip(*engine_, "Ann", synthetic_voice(1, 3)),
            enrol_clip(*engine_, "Ann", synthetic_voice(1, 4))};
  }
  // The stored vectors of `model`, in no particular order.
  std::multiset<std::vector<float>> vectors_of(const std::string& model) {
    std::multiset<std::vector<float>> out;
    for (const auto& s : engine_->store()->voice_samples(model)) out.insert(s.vector);
    return out;
  }
  // Each stored clip embedded by `model`.
  std::multiset<std::vector<float>> clips_embedded_by(const zc_speaker::Embedder& model) {
    std::multiset<std::vector<float>> out;
    for (const auto& profile : engine_->store()->voice_profiles())
      for (const auto& clip : engine_->store()->voice_clips(profile.id))
        out.insert(model.embed(engine_->read_voice_clip(clip)));
    return out;
  }
  std::string model_in_use() {
    const auto e = engine_->embedder();
    return e ? e->model_id() : "(none)";
  }
  fs::path cache_file() const { return mini_update().cache_path(data_dir()); }
  // Ends the test's engine (stopping `recording` first when given) and clears its folders.
  void end_case(const std::optional<std::string>& recording = std::nullopt) {
    if (recording) stop(*recording);
    discard_engine();
    fs::remove_all(resource_dir());
  }
};

TEST_F(VoiceModelSwitch, EverySampleIsComputedAgainAndTheNextStartLoadsTheUpdate) {
  start_with_update();
  enrol_two_voices();
  const auto before = vectors_of("test-voice");
  ASSERT_EQ(before.size(), 4u);

  const auto status = engine_->apply_voice_model_update();
  EXPECT_EQ(zc_core::json::to_compact(status),
            R"({"state":"ready","error":null,"model":"campplus-mini","bytes":)" +
                std::to_string(mini_update().bytes) + "}");
  EXPECT_EQ(engine_->voice_model(), status);
  EXPECT_EQ(model_in_use(), "campplus-mini");
  EXPECT_EQ(engine_->pending_voice_model_update(), std::nullopt);
  EXPECT_EQ(engine_->active_voice_update(), mini_update());
  EXPECT_TRUE(vectors_of("test-voice").empty());
  const auto after = vectors_of("campplus-mini");
  for (const auto& v : after) EXPECT_EQ(v.size(), 128u);
  const auto mini = zc_speaker::model::OnnxEmbedder::load_verified(
      "campplus-mini", mini_update().sha256, model_file("voice-mini.onnx"));
  EXPECT_EQ(after, clips_embedded_by(*mini));

  // A new engine on the same folder loads the applied update and stages nothing more.
  events_.reset();
  end_engine();
  start(offline_config(), model_options());
  engine_->prepare_voice_model_from(resource_dir());
  EXPECT_EQ(wait_prepared(), "ready");
  EXPECT_EQ(model_in_use(), "campplus-mini");
  EXPECT_EQ(engine_->voice_model(), status);
  EXPECT_EQ(engine_->pending_voice_model_update(), std::nullopt);
  EXPECT_EQ(vectors_of("campplus-mini"), after);
}

TEST_F(VoiceModelSwitch, WithoutVoicesTheManifestIsStoredAndTheModelSwitched) {
  start_with_update();
  EXPECT_EQ(engine_->apply_voice_model_update().model, "campplus-mini");
  EXPECT_EQ(engine_->active_voice_update(), mini_update());
  EXPECT_EQ(model_in_use(), "campplus-mini");
}

TEST_F(VoiceModelSwitch, AFailedSwitchChangesNothing) {
  const struct {
    const char* name;
    // Spoils the engine after two voices were enrolled (their clip ids given); may return a
    // running recording to stop afterwards.
    std::function<std::optional<std::string>(const std::vector<std::string>&)> spoil;
    std::string error;  // a part of the message
    bool pending_after = true;
  } cases[] = {
      {"a recording runs",
       [this](const auto&) {
         return std::optional(record(spec({16000, 16}))->id());
       },
       kFinishRecordings},
      {"nothing pending",
       [this](const auto&) {
         engine_->voice_state().pending_voice_update.set(std::nullopt);
         return std::optional<std::string>();
       },
       "No prepared voice model update", false},
      {"a voice lost a clip",
       [this](const auto& clips) {
         engine_->store()->delete_voice_clip(clips.at(2));
         return std::optional<std::string>();
       },
       "Voice \u201cAnn\u201d needs to be recorded again"},
      {"a clip file is gone",
       [this](const auto& clips) {
         fs::remove(engine_->clip_path(clips.at(1)));
         return std::optional<std::string>();
       },
       "cannot open "},
      {"the cached model is damaged",
       [this](const auto&) {
         std::string bytes = file_bytes(cache_file());
         bytes[bytes.size() / 2] ^= 1;
         write_bytes(cache_file(), bytes);
         return std::optional<std::string>();
       },
       "Voice model checksum did not match"},
      {"the cached model is gone",
       [this](const auto&) {
         fs::remove(cache_file());
         return std::optional<std::string>();
       },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_update();
    const auto clips = enrol_two_voices();
    const auto before = vectors_of("test-voice");
    const auto recording = c.spoil(clips);

    const std::string error = error_of([&] { engine_->apply_voice_model_update(); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(vectors_of("test-voice"), before);
    EXPECT_TRUE(vectors_of("campplus-mini").empty());
    EXPECT_EQ(engine_->store()->active_voice_model(), std::nullopt);
    EXPECT_EQ(model_in_use(), "test-voice");
    EXPECT_EQ(engine_->voice_model().model, "test-voice");
    EXPECT_EQ(engine_->pending_voice_model_update(),
              c.pending_after ? std::optional(mini_update()) : std::nullopt);
    end_case(recording);
  }
}

// The samples are computed without holding the map of recordings; a recording that starts
// meanwhile fails the switch when it would be written.
TEST_F(VoiceModelSwitch, ARecordingStartedWhileSamplesAreComputedFailsTheSwitch) {
  start_with_update();
  enrol_two_voices();
  const auto before = vectors_of("test-voice");
  // Ann's clips come first (voices by name); the first one is read through a pipe that this test
  // feeds once the recording runs.
  const auto ann = engine_->store()->voice_profile_by_name("Ann");
  ASSERT_TRUE(ann);
  const auto first_clip = engine_->store()->voice_clips(*ann).at(0);
  const fs::path clip_file = engine_->clip_path(first_clip.id);
  const auto clip_samples = engine_->read_voice_clip(first_clip);
  fs::remove(clip_file);
  ASSERT_EQ(::mkfifo(clip_file.c_str(), 0600), 0);

  std::string error;
  std::thread apply([&] { error = error_of([&] { engine_->apply_voice_model_update(); }); });
  const int pipe = ::open(clip_file.c_str(), O_WRONLY);  // waits for the switch to read the clip
  ASSERT_GE(pipe, 0);
  const auto recording = record(spec({16000, 16}))->id();
  EXPECT_EQ(engine_->active_count(), 1u);
  const auto flac = zc_recorder::encode_flac(clip_samples, 16000, 16);
  for (std::size_t done = 0; done < flac.size();) {
    const auto n = ::write(pipe, flac.data() + done, flac.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(pipe);
  apply.join();

  EXPECT_EQ(error, kFinishRecordings);
  EXPECT_EQ(vectors_of("test-voice"), before);
  EXPECT_EQ(engine_->store()->active_voice_model(), std::nullopt);
  EXPECT_EQ(model_in_use(), "test-voice");
  EXPECT_EQ(engine_->pending_voice_model_update(), mini_update());
  stop(recording);
}

// The user may accept the application's update the moment it is staged, while the preparation
// is still busy (here: hashing a large segmentation file that is not the one it wants, then
// publishing its models): the update stays the model in use.
TEST_F(VoiceModelSwitch, AnUpdateAppliedAsSoonAsItIsStagedStaysInUse) {
  fs::create_directories(resource_dir());
  fs::copy_file(model_file("voice.onnx"), resource_dir() / "voice.onnx");
  write_bytes(resource_dir() / "segmentation-3.0.int8.onnx", "");
  fs::resize_file(resource_dir() / "segmentation-3.0.int8.onnx", std::uintmax_t{256} << 20);
  ship_update(resource_dir(), mini_update());
  zc_test::LogCapture log;
  start(offline_config(), model_options());

  std::atomic<bool> applied = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread user([&] {
    while (!engine_->pending_voice_model_update()) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::yield();
    }
    engine_->apply_voice_model_update();
    applied = true;
  });
  engine_->prepare_voice_model_from(resource_dir());
  EXPECT_EQ(wait_prepared(), "ready");
  // The preparation's last step, the update check, comes after it published its models.
  while (log.count("No speaker model update available") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  user.join();

  ASSERT_TRUE(applied);
  EXPECT_EQ(engine_->active_voice_update(), mini_update());
  EXPECT_EQ(model_in_use(), "campplus-mini");
  EXPECT_EQ(engine_->voice_model().model, "campplus-mini");
}

TEST_F(VoiceModelSwitch, AnAppliedUpdateThatCannotBeLoadedGivesWayToTheBundledModel) {
  const struct {
    const char* name;
    std::function<void(const fs::path& cache)> spoil;
  } cases[] = {
      {"cache file deleted", [](const fs::path& cache) { fs::remove(cache); }},
      {"cache file damaged", [](const fs::path& cache) { write_bytes(cache, "damaged"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_update();
    enrol_two_voices();
    const auto bundled = vectors_of("test-voice");
    engine_->apply_voice_model_update();
    events_.reset();
    end_engine();
    c.spoil(cache_file());

    zc_test::LogCapture log;
    start(offline_config(), model_options());
    engine_->prepare_voice_model_from(resource_dir());
    EXPECT_EQ(wait_prepared(), "ready");
    EXPECT_EQ(log.count("Restoring the bundled voice model"), 1u);
    EXPECT_EQ(model_in_use(), "test-voice");
    EXPECT_EQ(engine_->voice_model().model, "test-voice");
    // Every sample computed again from its clip with the bundled model.
    const auto restored = vectors_of("test-voice");
    EXPECT_EQ(restored.size(), bundled.size());
    EXPECT_EQ(restored, clips_embedded_by(*engine_->embedder()));
    EXPECT_TRUE(vectors_of("campplus-mini").empty());
    EXPECT_EQ(engine_->store()->active_voice_model(), std::nullopt);
    // The application's update is staged again, its model copied back into the cache.
    EXPECT_EQ(engine_->pending_voice_model_update(), mini_update());
    EXPECT_EQ(zc_speaker::model::sha256_file(cache_file()), mini_update().sha256);
    end_case();
  }
}

TEST_F(VoiceModelSwitch, AnEnrolledVoiceIsRecognisedInANewRecordingAfterTheSwitch) {
  if (zc_test::run_program({"espeak-ng", "--version"}) != 0) GTEST_SKIP() << "no espeak-ng";
  start_with_update();
  const auto enrolment = say("en+f4",
                             "My name is Alice and I am recording my voice for the "
                             "meeting assistant on a quiet afternoon.");
  enrol_clip(*engine_, "Alice", enrolment);
  ASSERT_EQ(engine_->apply_voice_model_update().model, "campplus-mini");

  const auto d = make_dialogue({
      {"en+m3", "The quarterly numbers arrived late again this morning, as expected."},
      {"en+f4", "Then we should move the review to Thursday afternoon instead."},
      {"en+m3", "Thursday works for me, but the finance team may object to it."},
      {"en+f4", "I will write to them today and ask what they would prefer."},
  });
  const auto id = write_recording(d.samples);
  label_live(id, d);
  engine_->finish_speakers(id);
  const auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_NE(views[0].name, "Alice");
  EXPECT_EQ(views[1].name, "Alice");
}

}  // namespace
}  // namespace zc_engine::testing
