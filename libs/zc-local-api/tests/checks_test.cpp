// The route table's check order, the origin policy and the token check, driven with curl.
#include <gtest/gtest.h>

#include <fstream>

#include "api_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/host_manifest.hpp"
#include "zc_test/raw_client.hpp"

namespace zc_local_api::testing {
namespace {

// Compared byte for byte with the answer, so key order and the lack of blanks are part of what is
// checked.
constexpr std::string_view kHealthBody =
    R"({"app":"harkwell","ok":true,"protocol":1,"version":"0.1.0"})";
constexpr std::string_view kUnauthorized = R"({"error":"missing or bad token"})";

class ChecksTest : public ApiTest {
 protected:
  void SetUp() override { start_api(); }

  // Sends one request through curl. The headers are taken by value so they can be moved into the
  // argument list; further curl arguments go before the URL. No token is added, so each caller
  // decides whether to send one.
  HttpAnswer request(const std::string& method, const std::string& path,
                     std::vector<std::string> headers, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-X", method};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(std::move(h));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
};

TEST_F(ChecksTest, OriginPolicyThenRoutingThenTokenCheck) {
  struct Case {
    std::string method, path;
    bool with_token;
    int status;
    std::string body;
  };
  // The pairs with and without a token show the order: an unknown path gives 401 first and 404
  // only with the token, and a wrong method on the status route likewise gives 401 before 405. The
  // health route needs no token, so its wrong method gives 405 at once. OPTIONS is answered before
  // routing, even for a path that doesn't exist.
  const std::vector<Case> cases{
      {"GET", "/v1/health", false, 200, std::string(kHealthBody)},
      {"GET", "/v1/nowhere", false, 401, std::string(kUnauthorized)},
      {"GET", "/v1/nowhere", true, 404, ""},
      {"POST", "/v1/health", false, 405, ""},
      {"POST", "/v1/status", false, 401, std::string(kUnauthorized)},
      {"POST", "/v1/status", true, 405, ""},
      {"OPTIONS", "/v1/nowhere", false, 204, ""},
      {"OPTIONS", "/v1/status", false, 204, ""},
      {"PATCH", "/v1/voices/model", true, 405, ""},
      {"DELETE", "/v1/voices/model", true, 405, ""},
      {"GET", "/v1/sessions/abc/nowhere", true, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.with_token ? " with token" : ""));
    auto headers =
        c.with_token ? std::vector<std::string>{bearer_header()} : std::vector<std::string>{};
    const auto a = request(c.method, c.path, headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Only these two answers have a JSON body in this table; the 204, 404 and 405 ones are
    // expected to be empty, so no type is checked for them.
    if (c.status == 200 || c.status == 401) {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
    // Without an Origin no cross-origin header is ever sent.
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));
  }
}

// A page of another site whose name a DNS answer points at 127.0.0.1 sends its own name as Host:
// every request but those naming the API's address or "localhost" with its port is refused
// before the origin policy, the routes and the token check, the health route's too.
TEST_F(ChecksTest, OnlyTheLoopbackNamesWithTheApiPortPassTheHostCheck) {
  const std::string port = std::to_string(api_.port);
  // A port that is certainly not the API's own; the highest port wraps to 1, since adding one to
  // 65535 would leave the valid range.
  const std::string other_port = std::to_string(api_.port == 65535 ? 1 : api_.port + 1);
  struct Case {
    std::string name;
    // Kept as raw lines so that a case can send no Host header at all, or two of them.
    std::string host_lines;  // the request's Host headers, each with its line end
    int status;
  };
  // The name is compared without regard to case, but the port has to be there and be written
  // exactly. Three cases pass and ten are refused; a good Host doesn't help when a second one
  // stands beside it.
  const std::vector<Case> cases{
      {"address and port", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"localhost and port", "Host: localhost:" + port + "\r\n", 200},
      {"localhost spelt in capitals", "Host: LocalHost:" + port + "\r\n", 200},
      {"another name", "Host: evil.example:" + port + "\r\n", 400},
      {"another port", "Host: 127.0.0.1:" + other_port + "\r\n", 400},
      {"localhost without the port", "Host: localhost\r\n", 400},
      {"address without the port", "Host: 127.0.0.1\r\n", 400},
      {"IPv6 loopback", "Host: [::1]:" + port + "\r\n", 400},
      {"a name ending in localhost", "Host: evil.localhost:" + port + "\r\n", 400},
      {"port with a leading zero", "Host: 127.0.0.1:0" + port + "\r\n", 400},
      {"empty", "Host: \r\n", 400},
      {"none", "", 400},
      {"a good one and another",
       "Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n", 400},
  };
  // The health route needs nothing more; the list of recordings has the token; a preflight would
  // get 204 from the origin policy.
  const std::vector<std::pair<std::string, std::string>> requests{
      {"GET /v1/health", ""},
      {"GET /v1/sessions", bearer_header() + "\r\n"},
      {"OPTIONS /v1/sessions", "Origin: chrome-extension://" + std::string(kExtensionId) + "\r\n"},
  };
  // Each of the 13 cases is sent with all three requests, 39 exchanges in total. The requests
  // would get 200, 200 and 204 with a good Host, so a 400 can come from nothing but the host
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [line, headers] : requests) {
      SCOPED_TRACE(line);
      // Written to the socket by hand, because curl would supply a Host header of its own.
      // "Connection: close" makes the server end the connection, which marks the end of the
      // answer.
      const auto exchange = zc_test::raw_exchange_tcp(
          api_.port,
          {line + " HTTP/1.1\r\n" + c.host_lines + headers + "Connection: close\r\n\r\n"});
      ASSERT_TRUE(exchange.connected);
      const auto answer = parse_answer(exchange.received);
      if (c.status == 400) {
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"error":"host not allowed"})");
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        // This matters for the preflight: its Origin is an allowed one, yet a request refused for
        // its Host gets no cross-origin header.
        EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
      } else {
        EXPECT_EQ(answer.status, line.starts_with("OPTIONS") ? 204 : 200);
      }
    }
  }
}

TEST_F(ChecksTest, StatusKeepsTheDeclaredKeyOrder) {
  const auto a = request("GET", "/v1/status/", {bearer_header()});
  EXPECT_EQ(a.status, 404);  // no trailing-slash alias
  const auto s = request("GET", "/v1/status", {bearer_header()});
  ASSERT_EQ(s.status, 200);
  // "version" before "data_dir" is not alphabetical, so this fails if the answer is ever built
  // from a json object that sorts its keys.
  EXPECT_TRUE(s.body.starts_with(R"({"version":"0.1.0","data_dir":)")) << s.body;
  EXPECT_NE(s.body.find(R"("active_sessions":0,"spent_today_usd":)"), std::string::npos) << s.body;
}

TEST_F(ChecksTest, BodyLimitsHoldPerRoute) {
  // The size lies between the limits: 4,000,000 bytes is below 4 MiB (4,194,304) but above the 2
  // MB the transcription handler accepts, so one file can show both refusals.
  const auto big = dir_.path() / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(4'000'000, 'x');
  const std::vector<std::string> body{"--data-binary", "@" + big.string()};
  const auto chat =
      request("POST", "/v1/llm/chat", {bearer_header(), "Content-Type: application/json"}, body);
  // Both refusals have status 413, so only the body tells them apart: plain text when the route's
  // limit stops the request, JSON when the handler itself refuses the audio.
  EXPECT_EQ(chat.status, 413);
  EXPECT_EQ(chat.body, "Failed to buffer the request body: length limit exceeded");
  // The transcription route alone takes 4 MiB: the body reaches its handler, which refuses it
  // with its own answer.
  const auto asr =
      request("POST", "/v1/asr/transcribe", {bearer_header(), "Content-Type: audio/wav"}, body);
  EXPECT_EQ(asr.status, 413);
  EXPECT_EQ(asr.body, R"({"error":"audio larger than 2 MB"})");
  // Without a token the body is never looked at.
  EXPECT_EQ(request("POST", "/v1/llm/chat", {}, body).status, 401);
}

TEST_F(ChecksTest, OriginsOutsideTheAllowedExtensionsAreRefused) {
  const std::string allowed = "chrome-extension://" + std::string(kExtensionId);
  struct Case {
    std::string origin;
    int status;
  };
  // One trailing slash is tolerated. Otherwise the match is exact: the scheme in capitals is
  // refused, and so is an allowed origin with more bytes after it, which a mere comparison of
  // beginnings would let through.
  const std::vector<Case> cases{
      {allowed, 200},
      {allowed + "/", 200},
      {"https://example.org", 403},
      {"null", 403},
      {"CHROME-EXTENSION://" + std::string(kExtensionId), 403},
      {"chrome-extension://otherextensionidotherextensionid", 403},
      {"chrome-extension://", 403},
      {allowed + "\xc3\xa9", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    for (const std::string method : {"GET", "OPTIONS"}) {
      const auto a = request(method, "/v1/health", {"Origin: " + c.origin});
      // An allowed preflight is answered with 204 in place of the route's 200, while a refused
      // origin gets 403 for both methods.
      const int expected = c.status == 200 && method == "OPTIONS" ? 204 : c.status;
      EXPECT_EQ(a.status, expected) << method;
      if (expected == 403) {
        EXPECT_EQ(a.body, "origin not allowed");
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));
        continue;
      }
      // The four headers, one after another in this order.
      const auto names = a.names();
      const auto first = std::find(names.begin(), names.end(), "Access-Control-Allow-Origin");
      ASSERT_LE(first + 4, names.end());
      EXPECT_EQ(
          std::vector<std::string>(first, first + 4),
          (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                                    "Access-Control-Allow-Methods", "Vary"}));
      // The origin is sent back just as it came, with the trailing slash if it had one, and not in
      // a normalised form.
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "authorization, content-type");
      EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
      // The answer differs by Origin, so a cache must not hand one origin's copy to another.
      EXPECT_EQ(a.header("Vary"), "Origin");
    }
  }
  // Refused before the token check: a request with the token and a foreign Origin gets 403.
  EXPECT_EQ(request("GET", "/v1/status", {bearer_header(), "Origin: https://example.org"}).status,
            403);
  // An allowed Origin does not replace the token.
  EXPECT_EQ(request("GET", "/v1/status", {"Origin: " + allowed}).status, 401);
}

TEST_F(ChecksTest, EmptyAllowListRefusesEveryExtension) {
  // The extension id that the other tests rely on is taken out while the API is running. Requests
  // without an Origin still pass, as the list concerns only those that name one.
  engine_->update_config([](auto& c) { c.allowed_extension_ids.clear(); });
  const auto a =
      request("GET", "/v1/health", {"Origin: chrome-extension://" + std::string(kExtensionId)});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "origin not allowed");
  EXPECT_EQ(request("GET", "/v1/health", {}).status, 200);
}

// The desktop's built-in extension passes beside the settings' ids without being among them, and
// a change of the settings counts from the next request on: the same list the manifests get.
class BuiltinExtensionTest : public ApiTest {
 protected:
  static constexpr std::string_view kBuiltin = "kbfnbcaeplbcioakkpcpgfkobkghlhen";
  static constexpr std::string_view kUsers = "mimjdigbllfaoopbnkkmkicllcnpfkhp";
  // Starts the API with the built-in id in its options. The settings keep their default list,
  // which has kExtensionId but not kUsers, as the first three checks show.
  void SetUp() override {
    ApiOptions options;
    options.builtin_extension_id = std::string(kBuiltin);
    start_api(std::move(options));
  }
  // The health route needs no token, so the status reflects the origin policy alone: 200 for an
  // allowed id, 403 for another.
  int status_for(std::string_view id) {
    return curl({"-H", "Origin: chrome-extension://" + std::string(id) + "/", url("/v1/health")})
        .status;
  }
};

TEST_F(BuiltinExtensionTest, BuiltinAlwaysPassesAndSettingsChangesCountAtOnce) {
  EXPECT_EQ(status_for(kBuiltin), 200);
  EXPECT_EQ(status_for(kExtensionId), 200);
  EXPECT_EQ(status_for(kUsers), 403);
  // Replaces the list instead of adding to it, so kExtensionId loses access in the same step in
  // which kUsers gains it. The API isn't restarted in between.
  engine_->update_config([](auto& c) { c.allowed_extension_ids = {std::string(kUsers)}; });
  EXPECT_EQ(status_for(kUsers), 200);
  EXPECT_EQ(status_for(kExtensionId), 403);
  EXPECT_EQ(status_for(kBuiltin), 200);
  engine_->update_config([](auto& c) { c.allowed_extension_ids.clear(); });
  EXPECT_EQ(status_for(kUsers), 403);
  EXPECT_EQ(status_for(kBuiltin), 200);
  // The built-in id comes first, then the settings' ids without repeats: from three settings
  // entries, one equal to the built-in and two equal to each other, only kUsers is added.
  EXPECT_EQ(runtime::allowed_extension_ids(
                kBuiltin, {std::string(kUsers), std::string(kBuiltin), std::string(kUsers)}),
            (std::vector<std::string>{std::string(kBuiltin), std::string(kUsers)}));
  EXPECT_EQ(runtime::allowed_extension_ids("", {std::string(kUsers)}),
            std::vector<std::string>{std::string(kUsers)});
}

TEST_F(ChecksTest, TokenOnlyInItsExactForms) {
  const std::string t = token();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  // A readable "Bearer " header decides alone, even when its token is wrong and the subprotocol
  // holds the right one. With a lower-case scheme or a byte above 126 the header is passed over
  // and the subprotocol list counts: "zc.v1" first, then the token, with blanks around items
  // ignored. The wrong-last-byte case swaps the 64th character for a different one, so the length
  // stays right and only the content differs.
  const std::vector<Case> cases{
      {"bearer", {"Authorization: Bearer " + t}, 200},
      {"lower-case scheme", {"Authorization: bearer " + t}, 401},
      {"two blanks", {"Authorization: Bearer  " + t}, 401},
      {"wrong last byte",
       {"Authorization: Bearer " + t.substr(0, 63) + (t[63] == '0' ? "1" : "0")},
       401},
      {"longer", {"Authorization: Bearer " + t + "0"}, 401},
      {"empty", {"Authorization: Bearer "}, 401},
      {"subprotocol alone", {"Sec-WebSocket-Protocol: zc.v1"}, 401},
      {"spaced subprotocol items", {"Sec-WebSocket-Protocol: zc.v1 ,  " + t + " , third"}, 200},
      {"subprotocol of another name", {"Sec-WebSocket-Protocol: zc.v2, " + t}, 401},
      {"lower-case scheme, then subprotocol",
       {"Authorization: bearer " + t, "Sec-WebSocket-Protocol: zc.v1," + t},
       200},
      {"byte above 126, subprotocol decides",
       {"Authorization: Bearer " + t + "\xff", "Sec-WebSocket-Protocol: zc.v1, " + t},
       200},
      {"byte above 126 alone", {"Authorization: Bearer " + t + "\xff"}, 401},
      {"wrong bearer beats a right subprotocol",
       {"Authorization: Bearer nope", "Sec-WebSocket-Protocol: zc.v1, " + t},
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status route is used because it demands a token; the health route would answer 200 in
    // every case.
    const auto a = request("GET", "/v1/status", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(a.body, kUnauthorized);
    }
  }
}

}  // namespace
}  // namespace zc_local_api::testing
