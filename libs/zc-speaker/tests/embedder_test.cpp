#include "zc_speaker/onnx_embedder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "speaker_fixture.hpp"
#include "zc_speaker/model.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_speaker::model {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zc_speaker::testing::model_file;
using zc_speaker::testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<OnnxEmbedder> load_model(const std::string& name, std::string id = "test-voice") {
  const auto path = model_file(name);
  return OnnxEmbedder::load_verified(std::move(id), sha256_file(path), path);
}

std::string load_error(const std::string& id, const std::string& digest, const fs::path& path) {
  try {
    OnnxEmbedder::load_verified(id, digest, path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

std::string embed_error(const Embedder& embedder, std::span<const float> samples) {
  try {
    embedder.embed(samples);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "embedded";
}

// Noise shaped like syllables: enough variation for the stand-in model's statistics.
std::vector<float> babble(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = gauss(rng) * static_cast<float>(0.2 + std::abs(std::sin(2 * M_PI * 3.0 * t)));
  }
  return out;
}

TEST(OnnxEmbedder, LoadRefusesWhatItMustNotRun) {
  TempDir dir;
  const fs::path voice = model_file("voice.onnx");
  const std::string digest = sha256_file(voice);
  std::string bytes = testing::read_bytes(voice);
  bytes[bytes.size() / 2] ^= 0x01;
  testing::write_bytes(dir / "changed.onnx", bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const fs::path garbage = model_file("not-a-model.onnx");

  const struct {
    const char* what;
    std::string digest;
    fs::path path;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"missing file", digest, dir / "absent.onnx", HasSubstr("No such file or directory")},
      {"changed byte", digest, dir / "changed.onnx", "Voice model checksum did not match"},
      {"upper-case digest", upper, voice, "Voice model checksum did not match"},
      // A file the runtime could not parse is refused by its digest before the runtime sees it.
      {"garbage, wrong digest", digest, garbage, "Voice model checksum did not match"},
      {"garbage", sha256_file(garbage), garbage, StartsWith("voice model: ")},
      {"no embedding output", sha256_file(model_file("voice-no-embedding.onnx")),
       model_file("voice-no-embedding.onnx"),
       "voice model: the model has no output named \"embedding\""},
  };
  for (const auto& c : cases) EXPECT_THAT(load_error("id", c.digest, c.path), c.error) << c.what;
  EXPECT_EQ(load_error("id", digest, voice), "loaded");
}

TEST(OnnxEmbedder, EmbedReportsBrokenOutputs) {
  const auto samples = babble(32000, 1);
  EXPECT_EQ(embed_error(*load_model("voice-empty.onnx"), samples),
            "voice model: the embedding is empty");
  EXPECT_EQ(embed_error(*load_model("voice-nonfinite.onnx"), samples),
            "voice model: the embedding is not finite");
  const auto embedder = load_model("voice.onnx");
  EXPECT_EQ(embed_error(*embedder, babble(15999, 1)), "too little audio for a voiceprint");
  EXPECT_EQ(embed_error(*embedder, samples), "embedded");  // still usable after a failure
}

TEST(OnnxEmbedder, EmbeddingsAreUnitLengthOfTheFirst15Seconds) {
  const auto embedder = load_model("voice.onnx");
  const auto shortest = embedder->embed(babble(16000, 2));
  ASSERT_EQ(shortest.size(), 192u);
  float sq = 0.0f;
  for (float v : shortest) sq += v * v;
  EXPECT_NEAR(sq, 1.0f, 1e-5f);

  const auto long_audio = babble(300000, 3);
  EXPECT_EQ(embedder->embed(long_audio), embedder->embed(std::span(long_audio).first(240000)));
  EXPECT_NE(embedder->embed(long_audio), embedder->embed(std::span(long_audio).first(200000)));

  EXPECT_EQ(embedder->model_id(), "test-voice");
  EXPECT_EQ(load_model("voice.onnx", "other-id")->model_id(), "other-id");
}

TEST(OnnxEmbedder, ConcurrentCallersGetTheSameEmbeddings) {
  const auto embedder = load_model("voice.onnx");
  std::vector<std::vector<float>> inputs, expected;
  for (unsigned i = 0; i < 4; ++i) {
    inputs.push_back(babble(48000 + 16000 * i, 10 + i));
    expected.push_back(embedder->embed(inputs.back()));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (embedder->embed(inputs[t % 4]) != expected[t % 4]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Two synthetic voices, sentences of at least 3 s: the same voice scores high, the other low.
TEST(OnnxEmbedder, TellsTwoVoicesApart) {
  if (!testing::have_espeak()) GTEST_SKIP() << "no espeak-ng";
  const auto embedder = load_model("voice.onnx");
  const std::vector<std::string> texts = {
      "The quarterly report is ready for review and the numbers look good.",
      "Please send your comments to the team before Friday afternoon.",
      "We will discuss the new schedule at the next meeting in the main office.",
  };
  std::map<std::string, std::vector<std::vector<float>>> voices;
  for (const std::string& voice : {std::string("en+m3"), std::string("en+f4")}) {
    for (const auto& text : texts) {
      const auto speech = testing::speak(voice, text);
      ASSERT_GE(speech.size(), 48000u) << voice << ": " << text;
      voices[voice].push_back(embedder->embed(speech));
    }
  }
  float least_same = 1.0f, most_across = -1.0f;
  for (const auto& [voice, list] : voices) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        least_same = std::min(least_same, cosine(list[i], list[j]));
      }
    }
  }
  for (const auto& a : voices["en+m3"]) {
    for (const auto& b : voices["en+f4"]) most_across = std::max(most_across, cosine(a, b));
  }
  EXPECT_GE(least_same, 0.62f);
  EXPECT_LT(most_across, 0.5f);
}

}  // namespace
}  // namespace zc_speaker::model
