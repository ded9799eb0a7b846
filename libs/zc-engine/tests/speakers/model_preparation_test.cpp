// Preparing the speaker models: where the model comes from, what a failure says, which
// segmentation file is chosen, and that preparations do not overlap.
#include <gtest/gtest.h>

#include <fstream>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_speaker/similarity.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that is flushed and closed at the end of its statement, so the bytes
// are on disk when the function returns. The folder is made first because the tests remove the
// whole data folder between cases.
void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a local HTTP server as the download peer for the whole of a test. Its request count tells a
// model taken from disk from one that was fetched.
class ModelPreparation : public SpeakerTest {
 protected:
  ModelPreparation() { server_.start(); }

  std::string url() const { return server_.url("/voice.onnx"); }
  fs::path data_copy() const { return data_dir() / "models" / "voice.onnx"; }
  // The table test calls this again for each case and relies on the newest body being the one that
  // is sent.
  void serve(const std::string& body) {
    server_.on("GET", "/voice.onnx", zc_test::Reply::text(200, body, "application/octet-stream"));
  }

  zc_test::HttpServer server_;
};

TEST_F(ModelPreparation, FindsOrDownloadsTheModel) {
  const std::string model = read_all(model_file("voice.onnx"));
  std::string damaged = model;
  // The flipped bits change one byte and keep the size, so only the digest can tell this copy from
  // the good one.
  damaged[damaged.size() / 2] ^= 0x5a;

  // A copy in the application folder settles the matter, good or damaged, without a request. After
  // it comes the data folder, where a damaged copy is replaced by a download, and a download is
  // itself checked for size and digest before it counts. The served body is the good model in the
  // cases with a usable local copy, so a needless request would go unnoticed but for the count.
  const struct {
    const char* name;
    std::optional<std::string> app_copy;   // in the application folder
    std::optional<std::string> data_copy;  // in the data folder
    std::optional<std::string> served;     // by the peer (none: nothing listens)
    std::string state;
    std::string error;  // prefix of the stored error
    std::size_t requests;
    // Contents of the data folder copy at the end (none: not compared).
    std::optional<std::string> data_copy_after;
  } cases[] = {
      {"application copy", model, std::nullopt, model, "ready", "", 0, std::nullopt},
      {"download", std::nullopt, std::nullopt, model, "ready", "", 1, model},
      {"data folder copy", std::nullopt, model, model, "ready", "", 0, model},
      {"peer down", std::nullopt, std::nullopt, std::nullopt, "failed", "voice model download", 0,
       std::nullopt},
      {"corrupt download", std::nullopt, std::nullopt, damaged, "failed",
       "voice model download is corrupt (sha256 ", 1, std::nullopt},
      {"oversized download", std::nullopt, std::nullopt, model + "x", "failed",
       "voice model download is larger than expected", 1, std::nullopt},
      {"damaged data copy fetched again", std::nullopt, damaged, model, "ready", "", 1, model},
      {"damaged data copy, damaged again", std::nullopt, damaged, damaged, "failed",
       "voice model download is corrupt (sha256 ", 1, std::nullopt},
      {"damaged application copy is left alone", damaged, std::nullopt, model, "failed",
       "Voice model checksum did not match", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are emptied and the request count is reset, so a case sees only its own files
    // and requests.
    fs::remove_all(data_dir());
    fs::remove_all(resource_dir());
    fs::create_directories(resource_dir());
    server_.clear_requests();
    if (c.app_copy) write_all(resource_dir() / "voice.onnx", *c.app_copy);
    if (c.data_copy) write_all(data_copy(), *c.data_copy);
    if (c.served) serve(*c.served);
    const std::string address =
        c.served ? url() : "http://127.0.0.1:1/voice.onnx";  // port 1: connection refused

    start(offline_config(), model_options(address));
    engine_->prepare_voice_model_from(resource_dir());
    EXPECT_EQ(wait_prepared(), c.state);
    const auto status = engine_->voice_model();
    // An empty prefix would match any text, so the cases without an error ask for no error at all.
    if (c.error.empty())
      EXPECT_EQ(status.error, std::nullopt);
    else
      EXPECT_EQ(status.error.value_or("").substr(0, c.error.size()), c.error);
    if (c.error == "voice model download") {
      EXPECT_EQ(status.error, c.error);  // the top-level message only, not its cause
    }
    EXPECT_EQ(server_.request_count(), c.requests);
    // The slot is filled exactly when the state is "ready"; a failed preparation leaves it empty.
    EXPECT_EQ(engine_->embedder() != nullptr, c.state == "ready");
    // The application's file keeps its bytes whatever the outcome, the damaged one included.
    if (c.app_copy) {
      EXPECT_EQ(read_all(resource_dir() / "voice.onnx"), *c.app_copy);
    }
    if (c.data_copy_after) {
      EXPECT_EQ(read_all(data_copy()), *c.data_copy_after);
    }
    // The partial download must be gone after a failure as well as after a success.
    EXPECT_FALSE(fs::exists(data_dir() / "models" / "voice.onnx.part"));
    end_engine();
  }
}

TEST_F(ModelPreparation, ReadyModelEmbedsAndReportsTheConfiguredModel) {
  start_ready(false);
  const auto status = engine_->voice_model();
  const auto spec = voice_spec();
  // The whole text is compared, so the order of the keys and the explicit null of the error are
  // part of what is checked.
  EXPECT_EQ(zc_core::json::to_compact(status),
            R"({"state":"ready","error":null,"model":"test-voice","bytes":)" +
                std::to_string(spec.bytes) + "}");
  const auto embedder = engine_->embedder();
  ASSERT_TRUE(embedder);
  EXPECT_EQ(embedder->model_id(), "test-voice");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ModelPreparation, ChoosesTheFirstSegmentationFileWithItsDigest) {
  // One digest belongs to a file that loads as a segmenter, the other to a file that does not
  // load. With the second a file can pass the digest check and still fail.
  const std::string energy_digest =
      zc_speaker::model::sha256_file(model_file("segmentation-energy.onnx"));
  const std::string junk_digest = zc_speaker::model::sha256_file(model_file("not-a-model.onnx"));
  // A file is chosen by its digest, in the order of the list, and the choice is final. In the
  // first case both digests match and the plain file could not load, so a working segmenter shows
  // that the int8 file was taken. In the fourth the int8 file matches but does not load, and the
  // good plain file is not tried.
  const struct {
    const char* name;
    const char* int8_file;     // stand-in written as the int8 file (none: absent)
    std::string int8_digest;   // expected for the int8 file
    const char* plain_file;    // stand-in written as the other file
    std::string plain_digest;
    bool in_data_folder;       // the files lie in the models folder instead
    bool segmenter;
    bool load_warning;
  } cases[] = {
      {"int8 preferred", "segmentation-energy.onnx", energy_digest, "not-a-model.onnx",
       junk_digest, false, true, false},
      {"wrong int8 digest: the other file", "not-a-model.onnx", "0", "segmentation-energy.onnx",
       energy_digest, false, true, false},
      {"found in the models folder", nullptr, "", "segmentation-energy.onnx", energy_digest, true,
       true, false},
      {"chosen file fails: no further tries", "not-a-model.onnx", junk_digest,
       "segmentation-energy.onnx", energy_digest, false, false, true},
      {"none matches", "segmentation-energy.onnx", "", "segmentation-energy.onnx", "0", false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::remove_all(resource_dir());
    fs::create_directories(resource_dir());
    // The voice model is good in each case, so the outcome depends on the segmentation files
    // alone.
    fs::copy_file(model_file("voice.onnx"), resource_dir() / "voice.onnx");
    const fs::path folder = c.in_data_folder ? data_dir() / "models" : resource_dir();
    fs::create_directories(folder);
    if (c.int8_file) fs::copy_file(model_file(c.int8_file), folder / "segmentation-3.0.int8.onnx");
    fs::copy_file(model_file(c.plain_file), folder / "segmentation-3.0.onnx");
    auto options = model_options();
    // Replaces the pair set by model_options. The position in the array is the order of
    // preference.
    options.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
        zc_speaker::model::SegmentationFile{"segmentation-3.0.int8.onnx", c.int8_digest},
        zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", c.plain_digest}};

    // Made anew for each case and before the engine starts, so the count below covers this case
    // only.
    zc_test::LogCapture log;
    start(offline_config(), options);
    engine_->prepare_voice_model_from(resource_dir());
    // The voice model is ready even when segmentation is missing or fails to load; the engine then
    // works without a segmenter.
    EXPECT_EQ(wait_prepared(), "ready");
    EXPECT_EQ(engine_->voice_segmenter() != nullptr, c.segmenter);
    // Only a chosen file that fails to load is worth the warning; files whose digest does not
    // match are passed over without it.
    EXPECT_EQ(log.count("Could not load speaker segmentation"), c.load_warning ? 1u : 0u);
    end_engine();
  }
}

TEST_F(ModelPreparation, BrokenModelFilesFailWithTheLoadersMessage) {
  for (const char* file : {"not-a-model.onnx", "voice-no-embedding.onnx"}) {
    SCOPED_TRACE(file);
    fs::remove_all(data_dir());
    fs::remove_all(resource_dir());
    fs::create_directories(resource_dir());
    fs::copy_file(model_file(file), resource_dir() / "voice.onnx");
    auto options = model_options();
    // Digest and size are those of the broken file itself, so it passes the checks made before
    // loading and the failure has to come from the loader.
    options.speaker_model->sha256 = zc_speaker::model::sha256_file(model_file(file));
    options.speaker_model->bytes = fs::file_size(model_file(file));
    start(offline_config(), options);
    engine_->prepare_voice_model_from(resource_dir());
    EXPECT_EQ(wait_prepared(), "failed");
    // rfind from position 0 can only match at the start, so this asks for the prefix. A missing
    // error becomes an empty string and fails the check.
    EXPECT_EQ(engine_->voice_model().error.value_or("").rfind("voice model: ", 0), 0u)
        << engine_->voice_model().error.value_or("");
    end_engine();
  }
}

TEST_F(ModelPreparation, VoiceprintsOffPrepareNothing) {
  auto config = offline_config();
  config.voiceprints.enabled = false;
  // A good model is on offer, so the absence of a request is due to the setting and not to the
  // lack of a source.
  serve(read_all(model_file("voice.onnx")));
  start(config, model_options(url()));
  engine_->prepare_voice_model();
  // Nothing signals that no task was started, so the test gives an unwanted one 100 ms to show
  // itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine_->voice_model().state, "off");
  EXPECT_EQ(engine_->voice_model().error, std::nullopt);
  EXPECT_EQ(server_.request_count(), 0u);
  // Switching voiceprints on changes the reported state from "off" to "missing"; the model still
  // has to be prepared.
  engine_->update_config([](auto& c) { c.voiceprints.enabled = true; });
  EXPECT_EQ(engine_->voice_model().state, "missing");
}

TEST_F(ModelPreparation, TwoCallsStartOneTask) {
  // The download is held until the second call has been made.
  const auto gate = std::make_shared<zc_test::Gate>();
  zc_test::Reply held = zc_test::Reply::text(200, read_all(model_file("voice.onnx")));
  held.holds = {{0, gate}};
  server_.on("GET", "/voice.onnx", held);
  start(offline_config(), model_options(url()));
  engine_->prepare_voice_model();
  // The state is read without waiting, so the first call must have set it before it returned. That
  // is what the second call finds.
  EXPECT_EQ(engine_->voice_model().state, "downloading");
  engine_->prepare_voice_model();
  gate->open();
  EXPECT_EQ(wait_prepared(), "ready");
  EXPECT_EQ(server_.request_count(), 1u);
  // Once loaded, a further call does nothing.
  engine_->prepare_voice_model();
  EXPECT_EQ(engine_->voice_model().state, "ready");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ModelPreparation, EmbedderSlotFollowsSettingsAndReplacement) {
  start_ready(false);
  // Keeps the model alive while the slot is empty, so the same object can be put back below.
  const auto loaded = engine_->embedder();
  // The profile cache belongs to the model: replacing the model empties it.
  engine_->store()->add_enrollment("Alice", std::nullopt, "test-voice", std::vector<float>{1, 0},
                                   zc_store::voices::VoiceClip{zc_core::new_id(), "", std::nullopt, 0, 1000, true}, false);
  // The comparisons are about identity, not content: the store holds the same enrolment
  // throughout, so a different result can only come from a cache that was built again.
  const auto first = engine_->profiles("test-voice");
  EXPECT_EQ(engine_->profiles("test-voice"), first);  // cached
  // A status set by hand shows whether emptying the slot overwrites it.
  engine_->set_voice_status("failed", "something");
  engine_->set_embedder(nullptr);
  EXPECT_NE(engine_->profiles("test-voice"), first);
  EXPECT_EQ(engine_->voice_model().state, "failed");  // no model: status untouched
  EXPECT_EQ(engine_->embedder(), nullptr);

  // Filling the slot sets the status to "ready", replacing the failure set above.
  engine_->set_embedder(loaded);
  EXPECT_EQ(engine_->voice_model().state, "ready");
  // The setting hides the model without dropping it from the slot. Switching it on again gives
  // back the same object with no new preparation.
  engine_->update_config([](auto& c) { c.voiceprints.enabled = false; });
  EXPECT_EQ(engine_->embedder(), nullptr);
  EXPECT_EQ(engine_->voice_model().state, "off");
  engine_->update_config([](auto& c) { c.voiceprints.enabled = true; });
  EXPECT_EQ(engine_->embedder(), loaded);
}

}  // namespace
}  // namespace zc_engine::testing
