// The shared error answers, through the route table as a handler's failure reaches a client.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/query.hpp"
#include "zc_local_api/router.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::testing {
namespace {

class ApiErrorTest : public ApiTest {
 protected:
  // The answer of a route whose handler throws `error`.
  Response answer_to(std::function<void()> fail) {
    ApiState state{engine_, std::make_shared<const std::string>("t"),
                   std::make_shared<TicketTable>(), nullptr, std::make_shared<ApiOptions>()};
    Router table(state);
    table.add("GET", "/v1/fails", [fail](ApiRequest&) -> boost::asio::awaitable<Response> {
      fail();
      co_return empty_answer(200);
    });
    Request request;
    request.method = "GET";
    request.target = "/v1/fails";
    request.headers.add("Authorization", "Bearer t");
    return rt_.block_on(table.handle(request));
  }
};

TEST_F(ApiErrorTest, StatusFollowsTheTopLevelText) {
  start();
  struct Case {
    std::string text;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"session 01j is not active", 404, R"({"error":"session 01j is not active"})"},
      {"no session 01j", 404, R"({"error":"no session 01j"})"},
      {"No session 01j", 400, R"({"error":"No session 01j"})"},
      {"duplicate_browser_tabs: tab 7 is recorded", 409,
       R"({"code":"duplicate_browser_tabs","error":"duplicate_browser_tabs: tab 7 is recorded"})"},
      {"duplicate_browser_tabs tab 7", 400, R"({"error":"duplicate_browser_tabs tab 7"})"},
      {"Recording not found", 400, R"({"error":"Recording not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool api_error : {true, false}) {
      const auto a = answer_to([&] {
        if (api_error) throw ApiError(c.text);
        throw zc_core::Error(c.text);
      });
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    }
  }
  // Only the outermost message: the cause wrapped inside stays out.
  const auto nested = answer_to([] {
    try {
      throw zc_core::Error("disk full");
    } catch (...) {
      std::throw_with_nested(zc_core::Error("no session 01j"));
    }
  });
  EXPECT_EQ(nested.status, 404);
  EXPECT_EQ(nested.body, R"({"error":"no session 01j"})");

  const auto query = answer_to([] { (void)Query("a=1&a=2").text("a"); });
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body, "Failed to deserialize query string: duplicate field `a`");
}

TEST(Unavailable, CarriesItsCode) {
  const auto a = unavailable("asr_unavailable", "Transcription is not configured");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"code":"asr_unavailable","error":"Transcription is not configured"})");
}

TEST(QueryReader, DecodesFormStyle) {
  const Query q("sessions=a%2Cb+c&x=%zz&t=1&empty=&flag");
  EXPECT_EQ(q.text("sessions"), "a,b c");
  EXPECT_EQ(q.text("x"), "%zz");
  EXPECT_EQ(q.text("empty"), "");
  EXPECT_EQ(q.text("flag"), "");
  EXPECT_EQ(q.text("absent"), std::nullopt);
  EXPECT_EQ(Query("k=%FF").text("k"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zc_local_api::testing
