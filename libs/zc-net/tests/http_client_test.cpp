/*
 * Drives HttpClient over real loopback connections and checks both ends of each exchange. A test
 * scripts replies on the fixture's server by method and path, sends a request through run() or
 * failure_kind(), then compares the Response or HttpError with what the server recorded. The test
 * thread blocks in run() while the coroutine works on the fixture's two runtime threads, so a
 * route has to be registered before the request that needs it. The lifetime test is the exception:
 * it builds its own io_context and runs it on the test thread, because it has to destroy that
 * context while a request is pending.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_fixture.hpp"

namespace zc_net::testing {
namespace {

using zc_test::Drop;
using zc_test::Reply;

TEST_F(NetHttp, GetCarriesHeadersBothWays) {
  Reply reply = Reply::text(200, "hello there");
  reply.headers.emplace_back("X-Request-Id", "abc123");
  server_.on("GET", "/hello", reply);

  auto r = run(
      client_->get(server_.url("/hello?x=1"), {{"Authorization", "Bearer k"}, {"X-Empty", ""}}));

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello there");
  // "hello there" is 5 + 1 + 5 = 11 bytes.
  EXPECT_EQ(r.body_bytes, 11u);
  EXPECT_EQ(r.header("x-request-id"), "abc123");
  // The server and the test spell the names differently on purpose: lookup has to ignore case.
  EXPECT_EQ(r.header("CONTENT-TYPE"), "text/plain");
  // An absent header gives an empty optional, which differs from a header present with an empty
  // value, as X-Empty is on the server's side below.
  EXPECT_FALSE(r.header("X-Missing"));
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/hello?x=1");
  EXPECT_EQ(seen.header("authorization"), "Bearer k");
  // curl drops a header written as "Name:" with nothing after it, so an empty value has to be
  // passed to it in another form to reach the peer at all.
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(NetHttp, RawBodiesArriveAsSentForEachMethod) {
  // The "*" route takes whatever method arrives and names it in the answer, so each response shows
  // which method was really sent.
  server_.on("*", "/echo",
             [](const zc_test::RecordedRequest& r) { return Reply::text(201, r.method); });
  // The explicit length of 8 keeps the bytes after the NUL; built from the literal alone, the
  // string would end after "a". The CR LF and dashes would expose a body treated as text or as
  // multipart.
  std::string binary("a\0b\r\n--c", 8);
  binary += std::string(200 * 1024, 'z');  // large enough for curl to consider 100-continue

  // The four requests run one after another, which fixes their order in the server's record: index
  // 0 is the POST, 3 the empty POST.
  auto posted = run(client_->post(server_.url("/echo"), binary, "application/octet-stream"));
  auto put = run(client_->send(Request{
      "PUT", server_.url("/echo"), {{"Content-Type", "text/plain"}}, std::string("put body")}));
  auto deleted = run(client_->send(Request{"DELETE", server_.url("/echo"), {}, {}}));
  auto empty_post = run(client_->send(Request{"POST", server_.url("/echo"), {}, {}}));

  EXPECT_EQ(posted.body, "POST");
  EXPECT_EQ(put.body, "PUT");
  EXPECT_EQ(deleted.body, "DELETE");
  EXPECT_EQ(empty_post.status, 201);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, binary);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].body, "put body");
  EXPECT_EQ(seen[1].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[2].body, "");
  // A POST without a body still states its length as zero instead of leaving the header out.
  EXPECT_EQ(seen[3].header("Content-Length"), "0");
}

TEST_F(NetHttp, InvalidRequestsAreRefusedBeforeSending) {
  EXPECT_EQ(failure_kind(Request{"GET", "ftp://127.0.0.1/x", {}, {}}),
            HttpErrorKind::InvalidRequest);
  EXPECT_EQ(failure_kind(Request{"GET", "not a url", {}, {}}), HttpErrorKind::InvalidRequest);
  // A line break in the method would end the request line early and smuggle in a header of its
  // own; the header value below tries the same from another place.
  EXPECT_EQ(failure_kind(Request{"GET\r\nX: y", server_.url("/"), {}, {}}),
            HttpErrorKind::InvalidRequest);
  EXPECT_EQ(failure_kind(Request{"GET", server_.url("/"), {{"X-Bad", "a\r\nInjected: 1"}}, {}}),
            HttpErrorKind::InvalidRequest);
  // The last two requests name the running server, so a count of zero shows that they were refused
  // before anything was sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NetHttp, ErrorStatusIsReturnedOrRaisedWithItsBody) {
  Reply busy = Reply::json(503, R"({"error":"overloaded"})");
  busy.headers.emplace_back("Retry-After", "7");
  server_.on("POST", "/busy", busy);
  server_.on("GET", "/missing", Reply::text(404, "no such thing"));

  for (const char* path : {"/busy", "/missing"}) {
    SCOPED_TRACE(path);
    // The std::string makes this a comparison of characters; two const char* would be compared by
    // address.
    Request request{path == std::string("/busy") ? "POST" : "GET", server_.url(path), {}, {}};
    // Without raise_for_status an error status is an ordinary result. This response then serves as
    // the expected status and body for the exception below.
    auto plain = run(client_->send(request));
    EXPECT_GE(plain.status, 400);

    RequestOptions raise;
    raise.raise_for_status = true;
    try {
      run(client_->send(request, raise));
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::HttpStatus);
      EXPECT_EQ(e.status(), plain.status);
      EXPECT_EQ(e.body(), plain.body);
      EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(plain.status)),
                std::string::npos);
    }
  }
  try {
    RequestOptions raise;
    raise.raise_for_status = true;
    run(client_->send(Request{"POST", server_.url("/busy"), {}, {}}, raise));
  } catch (const HttpError& e) {
    EXPECT_EQ(e.headers().get("retry-after"), "7");
    EXPECT_EQ(e.body(), R"({"error":"overloaded"})");
  }
}

TEST_F(NetHttp, FailuresAreToldApartByKind) {
  // A port that was free a moment ago: nothing listens there.
  std::string refused_url;
  {
    // The server is started only to obtain a port; it goes away at the end of this block, before
    // the URL is used.
    zc_test::HttpServer gone;
    gone.start();
    refused_url = gone.url("/x");
  }
  Reply slow = Reply::text(200, "late");
  // Longer than the 300 ms and 1 s limits set below, and longer than the 2.5 s that each case may
  // take, so only a working time-out passes.
  slow.delay = 3s;
  server_.on("GET", "/slow", slow);
  Reply cut = Reply::text(200, std::string(10000, 'x'));
  cut.drop = Drop::MidBody;
  // The reply declares 10000 bytes and the connection is dropped after 4000, so the client can
  // tell that the body is short.
  cut.drop_after = 4000;
  server_.on("GET", "/cut", cut);
  Reply cut_chunked = Reply::stream({"aaaa", "bbbb", "cccc"}, 10ms, true);
  cut_chunked.drop = Drop::MidBody;
  // The pieces are four bytes each, so a cut at 6 falls inside a chunk and not between two.
  cut_chunked.drop_after = 6;
  server_.on("GET", "/cut-chunked", cut_chunked);
  Reply silent;
  silent.drop = Drop::BeforeResponse;
  server_.on("GET", "/silent", silent);
  Reply headless = Reply::text(200, "body never comes");
  headless.drop = Drop::AfterHeaders;
  server_.on("GET", "/headers-only", headless);
  // The peer's fault, not the request's: a caller falls back as it would for a dropped line.
  server_.on("GET", "/not-http", Reply::bytes("SSH-2.0-OpenSSH_9.2\r\n"));
  server_.on(
      "GET", "/giant-header",
      Reply::bytes("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300 * 1024, 'p') + "\r\n\r\n"));

  // Declared lengths that the body never reaches: the largest that 63 bits hold, and lengths past
  // it, which a client must not take for "unknown" and then read until the close as a whole body.
  const auto declared = [](const std::string& length) {
    // Five bytes of body follow, whatever length is declared.
    return Reply::bytes("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nhello");
  };
  server_.on("GET", "/length-max", declared("9223372036854775807"));
  server_.on("GET", "/length-2-63", declared("9223372036854775808"));
  // This exceeds even 2^64 - 1 (18446744073709551615), so it overflows an unsigned 64-bit count as
  // well.
  server_.on("GET", "/length-overflow", declared("99999999999999999999"));

  RequestOptions total;
  total.total_timeout = 300ms;
  RequestOptions limited;
  // 16 MiB. Setting a limit must not change the verdict on a length that cannot be represented: it
  // stays ConnectionLost and does not become SizeLimit.
  limited.max_body_bytes = 16u << 20;
  RequestOptions read;
  read.read_timeout = 1s;

  // `answered`: the status of the answer the failure cut short, 0 when nothing was answered.
  struct Case {
    const char* name;
    std::string url;
    RequestOptions options;
    HttpErrorKind kind;
    int answered;
  } cases[] = {
      {"refused port", refused_url, {}, HttpErrorKind::ConnectFailed, 0},
      {"unresolvable host", "http://no-such-host.invalid/", {}, HttpErrorKind::ConnectFailed, 0},
      {"total time-out", server_.url("/slow"), total, HttpErrorKind::TimedOut, 0},
      {"read time-out", server_.url("/slow"), read, HttpErrorKind::TimedOut, 0},
      {"dropped mid-body", server_.url("/cut"), {}, HttpErrorKind::ConnectionLost, 200},
      {"dropped mid-chunk", server_.url("/cut-chunked"), {}, HttpErrorKind::ConnectionLost, 200},
      {"closed without answer", server_.url("/silent"), {}, HttpErrorKind::ConnectionLost, 0},
      {"closed after headers",
       server_.url("/headers-only"),
       {},
       HttpErrorKind::ConnectionLost,
       200},
      {"answer that is not HTTP", server_.url("/not-http"), {}, HttpErrorKind::ConnectionLost, 0},
      {"giant header line", server_.url("/giant-header"), {}, HttpErrorKind::ConnectionLost, 0},
      {"largest 63-bit length, past the body limit",
       server_.url("/length-max"),
       {},
       HttpErrorKind::SizeLimit,
       200},
      {"length of 2^63", server_.url("/length-2-63"), {}, HttpErrorKind::ConnectionLost, 200},
      {"length of 20 digits",
       server_.url("/length-overflow"),
       {},
       HttpErrorKind::ConnectionLost,
       200},
      {"length of 20 digits under a body limit", server_.url("/length-overflow"), limited,
       HttpErrorKind::ConnectionLost, 200},
      {"TLS to a plain server",
       "https://127.0.0.1:" + std::to_string(server_.port()) + "/",
       {},
       HttpErrorKind::Tls,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    try {
      run(client_->send(Request{"GET", c.url, {}, {}}, c.options));
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // For the giant header the expected value is 0 although a 200 status line was sent: an
      // answer counts only once its headers could be read.
      EXPECT_EQ(e.answer_status(), c.answered) << e.what();
    }
    // Below the 3 s delay of /slow, so a client that merely waited for the late answer fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
}

TEST_F(NetHttp, ErrorMessagesLeaveOutQueryAndCredentials) {
  std::string url = server_.url("/missing?api_key=SECRET");
  url.insert(std::string("http://").size(), "user:PASSWORD@");
  RequestOptions raise;
  raise.raise_for_status = true;
  try {
    run(client_->send(Request{"GET", url, {}, {}}, raise));
    FAIL() << "no error";
  } catch (const HttpError& e) {
    std::string message = e.what();
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("PASSWORD"), std::string::npos) << message;
    // The path has to stay, so that the message still tells which request failed.
    EXPECT_NE(message.find("/missing"), std::string::npos) << message;
  }
}

TEST_F(NetHttp, RedirectsAreReturnedUnlessFollowedAndThenOnlyToHttps) {
  server_.on("GET", "/old", Reply::redirect(302, server_.url("/new")));
  server_.on("GET", "/new", Reply::text(200, "new"));

  auto r = run(client_->get(server_.url("/old")));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), server_.url("/new"));

  RequestOptions follow;
  follow.follow_redirects = true;
  // The redirect leads to a plain http URL, which the client will not follow; the caller gets an
  // error and not the 302.
  EXPECT_EQ(failure_kind(Request{"GET", server_.url("/old"), {}, {}}, follow),
            HttpErrorKind::InvalidRequest);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/old");
  // Two requests for /old and none for /new: the second hop was refused before it was sent.
  EXPECT_EQ(seen[1].path, "/old");
}

TEST_F(NetHttp, CancellingTheAwaitingTaskAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  Reply slow = Reply::text(200, "late");
  slow.delay = 5s;
  server_.on("GET", "/slow", slow);

  auto started = std::chrono::steady_clock::now();
  // This lambda may capture by reference: the temporary lives until the end of the full
  // expression, and run() returns only when the coroutine has finished.
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || operator resumes when one side completes and cancels the other. Index 0 would be the
    // response, 1 is the timer, which fires at 100 ms against a reply delayed by 5 s.
    auto result =
        co_await (client_->get(server_.url("/slow")) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The transfer itself is gone, not just the wait for it.
  EXPECT_EQ(client_->active_requests(), 0u);
  // The server had received the request, so the cancellation hit a transfer in progress and not
  // one still queued.
  EXPECT_EQ(server_.request_count(), 1u);

  // Through a plain completion handler the caller learns the kind.
  asio::cancellation_signal signal;
  std::promise<std::optional<HttpErrorKind>> outcome;
  client_->async_send(
      Request{"GET", server_.url("/slow"), {}, {}}, {},
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Response) {
        try {
          // A null exception_ptr means success, reported as nullopt, which fails the comparison
          // with Cancelled below.
          if (e) std::rethrow_exception(e);
          outcome.set_value(std::nullopt);
        } catch (const HttpError& error) {
          outcome.set_value(error.kind());
        }
      }));
  // Counts the request from the first half too, so 2 means that this one has arrived and is
  // waiting for its answer.
  ASSERT_TRUE(server_.wait_for_requests(2, 30s));
  // The clock restarts here so that the 500 ms bound measures the cancellation alone.
  started = std::chrono::steady_clock::now();
  asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(NetHttp, SequentialRequestsReuseOneConnection) {
  server_.on("GET", "/n", Reply::text(200, "n"));
  // One coroutine awaits each response before sending the next request, so a single connection can
  // serve all 20.
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto r = co_await client_->get(server_.url("/n"));
      EXPECT_EQ(r.body, "n");
    }
  }());
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

TEST_F(NetHttp, ManyRequestsFromManyTasksAllComplete) {
  server_.on("POST", "/echo", [](const zc_test::RecordedRequest& r) {
    Reply reply = Reply::text(200, r.body);
    // The delay keeps requests open long enough to overlap; instant answers could let them run
    // nearly one by one.
    reply.delay = 20ms;
    return reply;
  });
  constexpr int kTasks = 40;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kTasks; ++i) {
    // Arguments, not captures: the coroutine outlives the lambda object.
    auto task = [](std::shared_ptr<HttpClient> client, std::string url,
                   int n) -> asio::awaitable<std::string> {
      auto r = co_await client->post(url, "body " + std::to_string(n), "text/plain");
      co_return r.body;
    };
    results.push_back(
        asio::co_spawn(io_, task(client_, server_.url("/echo"), i), asio::use_future));
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
    // Each future must hold the text of its own index, which catches answers handed to the wrong
    // task.
    EXPECT_EQ(results[i].get(), "body " + std::to_string(i));
  }
  EXPECT_EQ(client_->active_requests(), 0u);
}

TEST(NetHttpLifetime, ShuttingTheContextDownFreesWaitingTasksAndTheClient) {
  zc_test::HttpServer server;
  Reply slow = Reply::text(200, "late");
  slow.delay = 5s;
  server.on("GET", "/slow", slow);
  server.start();

  std::weak_ptr<HttpClient> watch;
  {
    // Its own context in an inner scope, so that it can be destroyed while the request is still
    // waiting.
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor());
    watch = client;
    auto task = [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<void> {
      co_await c->get(url);
    };
    asio::co_spawn(io, task(client, server.url("/slow")), asio::detached);
    // From here the test holds only the weak pointer; the coroutine's parameter keeps the client
    // alive.
    client.reset();
    // Long enough to start the request and far short of the 5 s delay, so the coroutine is left
    // suspended.
    io.run_for(200ms);
    EXPECT_FALSE(watch.expired());
  }
  // Destroying the context destroys the suspended coroutine and its reference. A client still
  // alive here would mean that something, such as a cycle of shared pointers, holds on to it.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zc_net::testing

namespace zc_net::testing {
namespace {

// A proxy named by the environment must not see traffic meant for a server on this machine.
TEST_F(NetHttp, BypassProxyIgnoresTheEnvironmentsProxy) {
  server_.on("GET", "/direct", Reply::text(200, "direct"));
  const char* old = std::getenv("http_proxy");
  // Copied at once, because setenv may invalidate the pointer from getenv; the optional keeps
  // "unset" apart from "set but empty".
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);

  // The control: the default client obeys the variable and fails at a port where nothing listens.
  // Without this, the success below would prove nothing.
  auto proxied = failure_kind(Request{"GET", server_.url("/direct"), {}, {}});
  ClientOptions direct;
  direct.bypass_proxy = true;
  auto bypassing = HttpClient::create(io_.get_executor(), direct);
  auto r = run(bypassing->get(server_.url("/direct"), {}));

  // The environment belongs to the whole process, so it is put back for the tests that follow,
  // before the results are checked.
  if (saved)
    ::setenv("http_proxy", saved->c_str(), 1);
  else
    ::unsetenv("http_proxy");
  EXPECT_EQ(proxied, HttpErrorKind::ConnectFailed);
  EXPECT_EQ(r.body, "direct");
}

}  // namespace
}  // namespace zc_net::testing
