/*
 * Tests the parts of the adapter interface that need no network: the fake adapter's segments and
 * output, the texts of the error types, the sorting of failure messages into retryable or not, and
 * the search for an error type inside nested exceptions. Coroutines are driven to their end by
 * run().
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_asr/adapter.hpp"

namespace {

using namespace zc_asr;

// Runs the task on this thread; io.run() returns once no work is left, and get() then yields the
// result or rethrows the task's exception.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(FakeAsr, OneSegmentCoveringTheAudio) {
  FakeAsr fake;
  std::vector<float> second(16000, 0.1f);
  auto segs = run(fake.transcribe(second, std::string("de")));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], (AsrSegment{"speech of 1000 ms", 0, 1000, "de"}));

  // Ten samples last 10 * 1000 / 16000 = 0.625 ms, which must round down to 0; the segment is
  // still returned.
  std::vector<float> ten(10);
  EXPECT_EQ(run(fake.transcribe_once(ten, std::nullopt))[0],
            (AsrSegment{"speech of 0 ms", 0, 0, std::nullopt}));
  EXPECT_EQ(run(fake.transcribe(ten, std::string()))[0].lang, "");

  auto out = run(fake.transcribe_output(second, std::nullopt));
  EXPECT_EQ(out.adapter, "fake");
  EXPECT_EQ(out.usd_per_minute, 0.0);
  EXPECT_EQ(out.segments.size(), 1u);
  auto empty = fake.output({});
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.adapter, "fake");
}

TEST(AsrErrors, DisplayTexts) {
  EXPECT_STREQ(QuotaExceeded().what(), "Online transcription credits are unavailable (HTTP 402)");
  // The detail is cut from 400 to 300 characters, and what() quotes the cut form.
  RetryableUpstreamError e(503, std::string(400, 'x'));
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.detail().size(), 300u);
  EXPECT_EQ(std::string(e.what()), "ASR upstream HTTP 503: " + std::string(300, 'x'));
  EXPECT_EQ(std::string(RetryableUpstreamError(429, "é").what()), "ASR upstream HTTP 429: é");
  EXPECT_STREQ(NonRetryableAsrError("HTTP 401 Unauthorized: no").what(), "HTTP 401 Unauthorized: no");
}

// Matching works on the message text and respects case: the lower-case 401 line counts as
// retryable, as does a text that is not recognized.
TEST(AsrErrors, NonRetryableMessages) {
  const struct {
    std::string message;
    bool non_retryable;
  } cases[] = {
      {RetryableUpstreamError(503, "busy").what(), false},
      {QuotaExceeded().what(), true},
      {"ASR service HTTP 403 Forbidden: nope", true},
      {"ASR service HTTP 401 Unauthorized", true},
      {"asr service http 401 unauthorized", false},
      {"", false},
      {"Sign in to use Harkwell cloud transcription", true},
      {"transcription provider moss has no API key", true},
      {"No Harkwell service address is set", true},
      {"No local transcription model is ready", true},
      {"connection refused", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_non_retryable_failure_message(c.message), c.non_retryable) << c.message;
}

TEST(AsrErrors, FoundInsideWrappedErrors) {
  try {
    try {
      throw QuotaExceeded();
    } catch (...) {
      std::throw_with_nested(zc_core::Error("chunk 3 failed"));
    }
  } catch (const std::exception& e) {
    // The caught error is the outer one; the quota error is found through its nested exception,
    // and a type absent from the chain gives null.
    EXPECT_NE(find_in_chain<QuotaExceeded>(e), nullptr);
    EXPECT_EQ(find_in_chain<RetryableUpstreamError>(e), nullptr);
  }
  RetryableUpstreamError direct(500, "x");
  // The search includes the error passed in and returns its own address, not a copy.
  EXPECT_EQ(find_in_chain<RetryableUpstreamError>(direct), &direct);
}

}  // namespace
