/*
 * Checks where a response body ends up (a file, a callback, memory or an HttpError) and that size
 * limits hold for each of them. The fixture adds a scratch directory to the running client and
 * server of NetHttp. Tests script streamed, truncated or oversized replies, then inspect the whole
 * directory as well as the target file, so that a partial or temporary file left behind shows up.
 */
#include <fstream>
#include <sstream>

#include "http_fixture.hpp"

namespace zc_net::testing {
namespace {

using zc_test::Reply;

class NetDownload : public NetHttp {
 protected:
  NetDownload() {
    // The process id and the test name keep parallel runs and different tests out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zc_net_dl_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~NetDownload() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so a missing target shows up as a mismatch.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The iterator promises no order; the callers expect exactly one name, so sorting is not needed.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    return names;
  }

  std::filesystem::path dir_;
};

TEST_F(NetDownload, StreamsToFileWithProgress) {
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 8; ++i) {
    // Eight pieces of 50000 bytes, "a" to "h", make 400000 in all; a letter for each piece exposes
    // lost or swapped data.
    pieces.push_back(std::string(50000, static_cast<char>('a' + i)));
    whole += pieces.back();
  }
  server_.on("GET", "/chunked", Reply::stream(pieces, 5ms, true));
  server_.on("GET", "/sized", Reply::stream(pieces, 5ms, false));

  for (const char* path : {"/chunked", "/sized"}) {
    SCOPED_TRACE(path);
    std::vector<Progress> reports;
    RequestOptions options;
    // The vector is filled while run() blocks and is read only after it has returned, so it needs
    // no lock.
    options.on_progress = [&](const Progress& p) { reports.push_back(p); };
    auto target = dir_ / "model.bin";
    auto r = run(client_->download(Request{"GET", server_.url(path), {}, {}}, target, options));

    EXPECT_EQ(r.status, 200);
    // The body went to the file, so the response carries only its size.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.body_bytes, whole.size());
    EXPECT_EQ(slurp(target), whole);
    EXPECT_EQ(files(), std::vector<std::string>{"model.bin"});
    // With fewer than two reports the loop below would compare nothing and pass.
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 1; i < reports.size(); ++i)
      EXPECT_GT(reports[i].received, reports[i - 1].received);
    EXPECT_EQ(reports.back().received, whole.size());
    if (std::string(path) == "/sized") {
      // Only the sized reply announces its length; a chunked one has no total to report, even at
      // the end.
      EXPECT_EQ(reports.back().total, whole.size());
    } else {
      EXPECT_FALSE(reports.back().total);
    }
    // The second pass has to create the file anew and not find the first one's copy.
    std::filesystem::remove(target);
  }
}

TEST_F(NetDownload, FailedDownloadsLeaveNoFileBehind) {
  // This file is also the target of each download below, so a failure must leave its old content
  // untouched.
  auto old_file = dir_ / "kept.bin";
  std::ofstream(old_file) << "previous";
  Reply cut = Reply::text(200, std::string(100000, 'x'));
  cut.drop = zc_test::Drop::MidBody;
  cut.drop_after = 30000;
  server_.on("GET", "/cut", cut);
  // 4096 bytes are just over the limit of 4000 used below.
  server_.on("GET", "/big", Reply::text(200, std::string(4096, 'b')));
  // The first 3000 bytes fit under 4000; the second piece takes the count to 6000, so the limit is
  // passed after data has already been received.
  server_.on("GET", "/big-chunked",
             Reply::stream({std::string(3000, 'b'), std::string(3000, 'c')}, 1ms));
  server_.on("GET", "/missing", Reply::text(404, "gone"));

  RequestOptions limited;
  limited.max_body_bytes = 4000;
  struct Case {
    const char* path;
    RequestOptions options;
    HttpErrorKind kind;
  } cases[] = {
      {"/cut", {}, HttpErrorKind::ConnectionLost},
      {"/big", limited, HttpErrorKind::SizeLimit},
      {"/big-chunked", limited, HttpErrorKind::SizeLimit},
      {"/missing", {}, HttpErrorKind::HttpStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      run(client_->download(Request{"GET", server_.url(c.path), {}, {}}, old_file, c.options));
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (e.kind() == HttpErrorKind::HttpStatus) {
        // A download raises on an error status without being asked to, and the error text goes
        // into the exception and not into the target.
        EXPECT_EQ(e.body(), "gone");
      }
    }
    EXPECT_EQ(files(), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(slurp(old_file), "previous");
  }
}

TEST_F(NetDownload, SizeLimitAppliesToBodiesKeptInMemoryAndStopsEarly) {
  server_.on("GET", "/endless",
             Reply::stream(std::vector<std::string>(200, std::string(1000, 'e')), 2ms));
  RequestOptions options;
  // Passed within the third piece of 1000 bytes.
  options.max_body_bytes = 2500;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_kind(Request{"GET", server_.url("/endless"), {}, {}}, options),
            HttpErrorKind::SizeLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // 200 pieces of 1000 bytes are exactly 200000: a body equal to the limit is still accepted.
  options.max_body_bytes = 200000;
  auto r = run(client_->get(server_.url("/endless"), {}, options));
  EXPECT_EQ(r.body.size(), 200000u);
}

// An error status whose body never ends: with raise_for_status the body is kept for the error,
// and neither the caller's limit nor the default may be ignored for it.
TEST_F(NetDownload, ErrorBodiesAreBoundedToo) {
  // 10 MB in 10000 pieces with 1 ms between them takes about 10 s to send, far beyond the 2 s
  // allowed below.
  Reply endless = Reply::stream(std::vector<std::string>(10000, std::string(1000, 'e')), 1ms);
  endless.status = 500;
  server_.on("GET", "/endless-error", endless);
  RequestOptions defaults;
  EXPECT_GT(defaults.total_timeout, 0ms);  // a request that sets nothing is bounded
  EXPECT_TRUE(defaults.max_body_bytes);
  RequestOptions limited;
  limited.max_body_bytes = 2500;

  // The loop works on copies, so each pass adds raise_for_status to its own options.
  for (RequestOptions options : {defaults, limited}) {
    options.raise_for_status = true;
    const auto started = std::chrono::steady_clock::now();
    try {
      run(client_->send(Request{"GET", server_.url("/endless-error"), {}, {}}, options));
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      // Reaching the limit cuts the kept body short but does not replace the error: the caller
      // still learns of the 500 and not of a SizeLimit.
      EXPECT_EQ(e.kind(), HttpErrorKind::HttpStatus) << e.what();
      EXPECT_EQ(e.status(), 500);
      EXPECT_GT(e.body().size(), 0u);
      EXPECT_LE(e.body().size(), options.max_body_bytes.value_or(64 * 1024));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST_F(NetDownload, CallbackSinkGetsEveryByteAndItsExceptionReachesTheCaller) {
  server_.on("GET", "/data", Reply::stream({"one ", "two ", "three"}, 5ms));
  std::string received;
  RequestOptions options;
  options.on_data = [&](std::string_view chunk) { received.append(chunk); };
  auto r = run(client_->send(Request{"GET", server_.url("/data"), {}, {}}, options));
  EXPECT_EQ(received, "one two three");
  EXPECT_EQ(r.body, "");
  // 4 + 4 + 5 = 13 bytes, counted although none were kept in the response.
  EXPECT_EQ(r.body_bytes, 13u);

  // Unrelated to HttpError, so catching exactly this type shows that the callback's exception
  // arrives unchanged.
  struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  options.on_data = [](std::string_view) { throw Stop("enough"); };
  EXPECT_THROW(run(client_->send(Request{"GET", server_.url("/data"), {}, {}}, options)), Stop);
}

}  // namespace
}  // namespace zc_net::testing
