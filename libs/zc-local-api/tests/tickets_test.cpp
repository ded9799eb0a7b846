// Tickets of the event stream: single use, 60 s of life, only the first "t=" piece, only on
// GET "/v1/events", and at most 1,024 waiting.
#include <gtest/gtest.h>

#include <atomic>

#include "zc_local_api/auth.hpp"

namespace zc_local_api {
namespace {

// Calls authorized() directly, with no server in between. issue() puts a fresh token into the
// table of state_, and passes() wraps a target in a GET request and returns the verdict. The table
// takes its time from origin_ plus offset_ms_, so a test moves the clock by assigning offset_ms_
// instead of sleeping.
class TicketsTest : public ::testing::Test {
 protected:
  TicketsTest() {
    state_.token = std::make_shared<const std::string>(new_token());
    // Made in the body because the clock reads origin_ and offset_ms_, which are declared after
    // state_ but are set by now.
    state_.tickets = std::make_shared<TicketTable>(
        [this] { return origin_ + std::chrono::milliseconds(offset_ms_.load()); });
  }

  bool passes(const std::string& target, const std::string& authorization = "") {
    Request r;
    r.method = "GET";
    r.target = target;
    if (!authorization.empty()) r.headers.add("Authorization", authorization);
    return authorized(state_, r);
  }
  std::string issue() {
    auto t = new_token();
    state_.tickets->issue(t);
    return t;
  }

  ApiState state_;
  const Instant origin_ = std::chrono::steady_clock::now();
  std::atomic<long long> offset_ms_{0};
};

TEST_F(TicketsTest, OpensTheStreamOnce) {
  const auto t = issue();
  EXPECT_TRUE(passes("/v1/events?t=" + t));
  EXPECT_FALSE(passes("/v1/events?t=" + t));
}

TEST_F(TicketsTest, DiesAtSixtySeconds) {
  const auto young = issue();
  const auto old = issue();
  // A pass uses a ticket up, so each side of the limit needs its own; both date from offset 0.
  offset_ms_ = 59'999;
  EXPECT_TRUE(passes("/v1/events?t=" + young));
  offset_ms_ = 60'000;
  EXPECT_FALSE(passes("/v1/events?t=" + old));
}

TEST_F(TicketsTest, IsKeptWhenTheRequestFailsOtherwise) {
  const auto t = issue();
  // One ticket goes through all four refusals; the last line passes only if none of them used it
  // up.
  EXPECT_FALSE(passes("/v1/events?t=" + t, "Bearer wrong"));
  EXPECT_FALSE(passes("/v1/status?t=" + t));
  EXPECT_FALSE(passes("/v1/events?t=nope&t=" + t));
  EXPECT_FALSE(passes("/v1/events/?t=" + t));
  EXPECT_TRUE(passes("/v1/events?sessions=a&t=" + t));
}

TEST_F(TicketsTest, AtMostTheNewest1024Wait) {
  std::vector<std::string> tickets;
  for (int i = 0; i < 2000; ++i) tickets.push_back(issue());
  EXPECT_EQ(state_.tickets->size(), TicketTable::kMaxWaiting);
  // Indexes 976 to 1999 stay: 975 is the newest ticket dropped, 976 the oldest kept.
  EXPECT_FALSE(passes("/v1/events?t=" + tickets[2000 - 1025]));
  EXPECT_TRUE(passes("/v1/events?t=" + tickets[2000 - 1024]));
  EXPECT_TRUE(passes("/v1/events?t=" + tickets.back()));
}

TEST(ApiToken, SixtyFourLowerCaseHexDigitsEachTime) {
  const auto a = new_token();
  const auto b = new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(token_matches(a, a));
  EXPECT_FALSE(token_matches(a, b));
  // The last 63 digits of a token must not pass for the whole.
  EXPECT_FALSE(token_matches(a.substr(1), a));
}

}  // namespace
}  // namespace zc_local_api
