/*
 * Posts a form with plain fields, an in-memory file and a file from disk to a local test server,
 * then splits the recorded request back into parts and compares them with what went in. The
 * comparison relies on that splitter being strict, so a second test feeds it hand-written bodies
 * without any network.
 */
#include <fstream>

#include "http_fixture.hpp"
#include "zc_test/multipart.hpp"

namespace zc_net::testing {
namespace {

TEST_F(NetHttp, MultipartBodyArrivesPartByPart) {
  server_.on("POST", "/v1/audio/transcriptions", zc_test::Reply::json(200, R"({"text":"ok"})"));
  std::string audio;
  // The cast keeps the low byte of i * 7, so i = 37 gives 259 and stores 3. As 7 and 256 share no
  // factor, every 256 steps produce each byte value once, NUL, CR and LF included.
  for (int i = 0; i < 70000; ++i) audio.push_back(static_cast<char>(i * 7));
  // Looks like a delimiter line, yet must stay part of the audio.
  audio += "\r\n--not-a-boundary\r\n";
  auto path = std::filesystem::temp_directory_path() /
              ("zc_net_upload_" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(path, std::ios::binary) << "from disk \x01\x02"; }

  MultipartForm form;
  form.add_field("model", "small-en")
      .add_field("prompt", "line one\r\nline two")
      .add_file("file", "chunk 1.flac", "audio/flac", audio)
      .add_file_from_path("extra", path, "notes.bin", "application/octet-stream");
  auto r = run(client_->post(server_.url("/v1/audio/transcriptions"), form,
                             {{"Authorization", "Bearer t"}}));
  // Removed ahead of the checks because a failing ASSERT_EQ returns from the test at once.
  std::filesystem::remove(path);
  EXPECT_EQ(r.status, 200);

  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
  auto parts = zc_test::parse_multipart(seen);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].body, "small-en");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_FALSE(parts[0].content_type);
  EXPECT_EQ(parts[1].name, "prompt");
  EXPECT_EQ(parts[1].body, "line one\r\nline two");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "chunk 1.flac");
  EXPECT_EQ(parts[2].content_type, "audio/flac");
  EXPECT_EQ(parts[2].body, audio);
  EXPECT_EQ(parts[3].name, "extra");
  EXPECT_EQ(parts[3].filename, "notes.bin");
  EXPECT_EQ(parts[3].content_type, "application/octet-stream");
  EXPECT_EQ(parts[3].body, "from disk \x01\x02");
}

TEST(NetMultipartParser, RefusesMalformedBodies) {
  EXPECT_THROW(zc_test::parse_multipart("multipart/form-data", "--x\r\n"), std::runtime_error);
  EXPECT_THROW(
      zc_test::parse_multipart("multipart/form-data; boundary=x", "--x\r\nA: b\r\n\r\nno end"),
      std::runtime_error);
  // The quoted boundary contains a space. The line break before the closing delimiter belongs to
  // that delimiter, which leaves the part's body empty.
  auto parts = zc_test::parse_multipart(
      "multipart/form-data; boundary=\"b q\"",
      "--b q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--b q--\r\n");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].body, "");
}

}  // namespace
}  // namespace zc_net::testing
