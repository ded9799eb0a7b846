#include "zc_speaker/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "speaker_fixture.hpp"
#include "zc_core/error.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"

namespace zc_speaker::model {
namespace {

using zc_speaker::testing::read_bytes;
using zc_speaker::testing::TempDir;
namespace fs = std::filesystem;
using zc_speaker::testing::write_bytes;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string digest_of(const std::string& bytes, const TempDir& dir) {
  write_bytes(dir / "digest-input", bytes);
  return sha256_file(dir / "digest-input");
}

TEST(VoiceModelFiles, Sha256AndInstalled) {
  TempDir dir;
  write_bytes(dir / "abc", "abc");
  EXPECT_EQ(sha256_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  try {
    sha256_file(dir / "absent");
    FAIL() << "no error";
  } catch (const zc_core::Error& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "absent").string() + ": No such file or directory");
  }

  const ModelSpec spec{"id", "m.onnx", "https://example.com/m.onnx", "", 3};
  EXPECT_FALSE(installed(spec, dir.path()));
  write_bytes(dir / "m.onnx", "abcd");
  EXPECT_FALSE(installed(spec, dir.path()));
  write_bytes(dir / "m.onnx", "xyz");  // the size decides; the digest is the loader's business
  EXPECT_EQ(installed(spec, dir.path()), dir / "m.onnx");
  fs::create_directories(dir / "sub" / "m.onnx");
  EXPECT_FALSE(installed(spec, dir / "sub"));
}

TEST(VoiceModelFiles, TrustedUrl) {
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://models.example.com/voice.onnx", true},
      {"https://10.1.2.3:8443/voice.onnx", true},
      {"http://127.0.0.1:8080/voice.onnx", true},
      {"http://localhost/voice.onnx", true},
      {"http://localhost:1/voice.onnx", true},
      {"http://[::1]:9000/voice.onnx", true},
      {"http://192.168.1.20/voice.onnx", false},
      {"http://127.0.0.2/voice.onnx", false},
      {"http://localhost.example.com/voice.onnx", false},
      {"http://localhost@attacker.example/voice.onnx", false},
      {"https://user@models.example.com/voice.onnx", false},
      {"https://user:secret@models.example.com/voice.onnx", false},
      {"ftp://models.example.com/voice.onnx", false},
      {"file:///etc/passwd", false},
      {"models.example.com/voice.onnx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_url(c.url), c.trusted) << c.url;
}

// ensure() against a loopback peer serving "/voice.onnx".
class VoiceModelEnsure : public ::testing::Test {
 protected:
  VoiceModelEnsure() : runtime_(zc_runtime::RuntimeOptions{2, 2}) {
    runtime_.start();
    server_.start();
    spec_ = {"test", "voice.onnx", server_.url("/voice.onnx"), digest_of(model_, dir_),
             model_.size()};
  }

  // The path, or the error's message and whether a cause is nested beneath it.
  std::string run(const ModelSpec& spec) {
    try {
      return runtime_.block_on(ensure(spec, folder_)).string();
    } catch (const zc_core::Error& e) {
      std::string out = e.what();
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        out += " <- cause";
      }
      return out;
    }
  }

  bool part_left() const { return fs::exists(folder_ / "voice.onnx.part"); }

  zc_runtime::Runtime runtime_;
  zc_test::HttpServer server_;
  TempDir dir_;
  fs::path folder_ = dir_ / "data" / "models";
  std::string model_ = random_bytes(70000, 1);
  ModelSpec spec_;
};

TEST_F(VoiceModelEnsure, InstalledCopyNeedsNoRequest) {
  fs::create_directories(folder_);
  write_bytes(folder_ / "voice.onnx", std::string(model_.size(), 'x'));
  EXPECT_EQ(run(spec_), (folder_ / "voice.onnx").string());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(VoiceModelEnsure, DownloadsIntoPlace) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> before;
    zc_test::Reply reply;
  } cases[] = {
      {"plain", [](const fs::path&) {},
       zc_test::Reply::text(200, model_, "application/octet-stream")},
      {"streamed in pieces", [](const fs::path&) {},
       zc_test::Reply::stream({model_.substr(0, 30000), model_.substr(30000)},
                              std::chrono::milliseconds(5))},
      {"over a copy of another size and a stale part",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         write_bytes(folder / "voice.onnx", "old");
         write_bytes(folder / "voice.onnx.part", std::string(100000, 'p'));
       },
       zc_test::Reply::text(200, model_, "application/octet-stream")},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    c.before(folder_);
    server_.on("GET", "/voice.onnx", c.reply);
    EXPECT_EQ(run(spec_), (folder_ / "voice.onnx").string()) << c.what;
    EXPECT_EQ(read_bytes(folder_ / "voice.onnx"), model_) << c.what;
    EXPECT_FALSE(part_left()) << c.what;
  }
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(VoiceModelEnsure, FailuresLeaveNothingBehind) {
  const std::string other = random_bytes(model_.size(), 2);
  const std::string corrupt =
      "voice model download is corrupt (sha256 " + digest_of(other, dir_) + ")";
  zc_test::Reply cut = zc_test::Reply::text(200, model_);
  cut.drop = zc_test::Drop::MidBody;
  cut.drop_after = 20000;
  const struct {
    const char* what;
    zc_test::Reply reply;
    std::string error;
  } cases[] = {
      {"not found", zc_test::Reply::text(404, "no such model"), "voice model download <- cause"},
      {"cut short", cut, "voice model download <- cause"},
      {"announced too large", zc_test::Reply::text(200, model_ + "x"),
       "voice model download is larger than expected"},
      {"streams too large", zc_test::Reply::stream({model_, "extra"}, std::chrono::milliseconds(5)),
       "voice model download is larger than expected"},
      {"other bytes", zc_test::Reply::text(200, other), corrupt},
      {"short", zc_test::Reply::text(200, model_.substr(0, 1000)),
       "voice model download is corrupt (sha256 " + digest_of(model_.substr(0, 1000), dir_) + ")"},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/voice.onnx", c.reply);
    EXPECT_EQ(run(spec_), c.error) << c.what;
    EXPECT_FALSE(part_left()) << c.what;
    EXPECT_FALSE(fs::exists(folder_ / "voice.onnx")) << c.what;
  }
}

TEST_F(VoiceModelEnsure, RefusesUntrustedAddressesAndAbsentPeers) {
  const std::string down = server_.url("/voice.onnx");
  server_.stop();
  for (const std::string& url : {std::string("http://192.0.2.1/voice.onnx"), std::string(), down}) {
    ModelSpec spec = spec_;
    spec.url = url;
    EXPECT_EQ(run(spec), "voice model download <- cause") << url;
    EXPECT_FALSE(part_left()) << url;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace zc_speaker::model
