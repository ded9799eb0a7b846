// The line loop, framing, dispatcher and handshake, through pipes as the assistant's process uses
// them.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "mcp_test_support.hpp"
#include "zc_mcp/command_line.hpp"

namespace zc_mcp::testing {
namespace {

// Checks the protocol at several levels: raw bytes through serve(), parsed messages through
// handle_message(), and the handshake and command line by calling their functions directly.
// run_loop() runs serve() on the test's own thread with a feeder and a reader thread at the far
// ends of two pipes, and returns the output together with the text of any exception that ended the
// loop. Many replies are compared as whole strings, so compact form and sorted keys are part of
// what is tested. The data folder does not exist, so no store takes part.
struct LoopResult {
  std::string out;
  std::string error;  // empty when the loop ended normally
};

// Feeds `input` to serve() through a pipe and collects everything it writes.
LoopResult run_loop(const std::string& input, const std::filesystem::path& dir = "/nonexistent") {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  // Writing needs its own thread because a pipe holds little: one test feeds about 24 MiB, and
  // writing that before serve() starts would block for good. Closing in[1] at the end is what
  // tells serve() that the input is over.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // A write may take only part of the text, so the rest is offered again.
      const auto n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string collected;
  // The output is drained while serve() runs, as otherwise its writes would block once the pipe is
  // full.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      collected.append(buf, static_cast<std::size_t>(n));
    }
  });
  LoopResult result;
  // The exception must not leave this function here, because destroying a thread that has not been
  // joined terminates the program.
  try {
    serve(in[0], out[1], dir);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  ::close(out[1]);
  // Closing out[1] just before lets the reader reach its end. in[0] stays open until the feeder is
  // done, so a late write does not raise SIGPIPE; this also means that when serve() throws, the
  // unread input must fit in the pipe.
  feeder.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  // Copied only after the join, since the reader thread appends to it until then.
  result.out = collected;
  return result;
}

TEST(LineLoop, AnswersEachLineCompactlyWithKeysInOrder) {
  // Nine lines give five replies. The empty line, the blank line, the array and the bare string
  // get none; the carriage return before the line feed is accepted, and the last line is answered
  // although no line feed follows it.
  const auto r = run_loop(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "   \t \n"
      "{\"id\":\"x\",\"method\":\"ping\"}\r\n"
      "{\n"
      "{\"id\":2,\"method\":\"ping\"} {}\n"
      "[{\"id\":3,\"method\":\"ping\"}]\n"
      "\"text\"\n"
      "{\"id\":null,\"method\":\"ping\"}");
  EXPECT_EQ(r.error, "");
  const std::string parse_error_prefix = "{\"error\":{\"code\":-32700,\"message\":\"Parse error: ";
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After the loop `start` is just past the last line feed, so it equals the size of the output
  // only if nothing follows that line feed.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  EXPECT_EQ(start, r.out.size()) << "every reply ends with a line feed";
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[1], "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[2].rfind(parse_error_prefix, 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("\"id\":null"), std::string::npos);
  EXPECT_EQ(lines[3].rfind(parse_error_prefix, 0), 0u) << "trailing text is a parse error";
  // An id that is present but null is answered, unlike a missing one.
  EXPECT_EQ(lines[4], "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}");
}

TEST(LineLoop, InvalidUtf8EndsTheLoopAfterEarlierReplies) {
  // Bytes 0xff and 0xfe never occur in UTF-8. Unlike broken JSON this ends the loop, so the valid
  // third line gets no reply.
  const auto r =
      run_loop("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(LineLoop, ParseErrorDoesNotEchoTheInput) {
  // The unquoted value is a syntax error at the very text that must not appear in the reply.
  const auto r = run_loop("{\"token\": secret-value}\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

TEST(LineLoop, DeeplyNestedLinesAreParseErrorsAndTheLoopGoesOn) {
  // Nested far beyond what converting or echoing the value recursively could survive.
  const std::string deep =
      "{\"id\":" + std::string(60'000, '[') + std::string(60'000, ']') + ",\"method\":\"ping\"}";
  const auto r = run_loop(deep + "\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.error, "");
  // The object is level 1 and its first bracket stands in column 7, after {"id": with its six
  // characters. Column 517 therefore opens level 512, and the bracket in column 518 is the first
  // one too deep.
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error: syntax error at line 1, column "
            "518: nesting deeper than 512 levels\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(LineLoop, LongLinesAreReadWhole) {
  // Longer than the 64 KiB a Linux pipe holds by default, so the line has to be put together from
  // several reads.
  const std::string big(100'000, 'a');
  const auto r = run_loop("{\"id\":\"" + big + "\",\"method\":\"ping\"}\n");
  EXPECT_EQ(r.out, "{\"id\":\"" + big + "\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(LineLoop, LinesOverTheLimitAreParseErrorsAndTheLoopGoesOn) {
  // {"id":"aaa…","method":"ping"} of `size` bytes.
  const std::string head = "{\"id\":\"";
  const std::string tail = "\",\"method\":\"ping\"}";
  // `size` counts the whole line without its line feed. Head and tail take 7 and 18 bytes, so a
  // line of 8388608 bytes has 8388583 letters; a size below 25 would wrap around.
  const auto line_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  const std::string longest = line_of(kMaxLine);
  // The limit itself is still allowed and one byte more is not. The last line shows that an
  // overlong line is also reported when the input ends before a line feed.
  const auto r =
      run_loop(longest + "\n" + line_of(kMaxLine + 1) + "\n" + "{\"id\":2,\"method\":\"ping\"}\n" +
               line_of(kMaxLine + 100'000));  // the last line, without a line feed
  EXPECT_EQ(r.error, "");
  const std::string too_long =
      "{\"error\":{\"code\":-32700,\"message\":\"Parse error: line longer than 8388608 "
      "bytes\"},\"id\":null,\"jsonrpc\":\"2.0\"}";
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 4u);
  // Cuts the id out with both its quotes: it starts at the last character of `head` and is two
  // longer than the run of letters.
  const std::string id =
      longest.substr(head.size() - 1, longest.size() - head.size() - tail.size() + 2);
  EXPECT_EQ(lines[0], "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[1], too_long);
  EXPECT_EQ(lines[2], "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[3], too_long);
}

TEST(Dispatch, RepliesAndSilences) {
  const std::filesystem::path dir = "/nonexistent";
  struct Case {
    const char* message;
    // Without a value, the message must get no reply at all.
    std::optional<const char*> reply;
  };
  // A message without an id stays silent, even when it has no method or names a real tool, and
  // notifications/initialized stays silent even with an id. Ids of any shape are echoed, with
  // object keys sorted: {"b":2,"a":1} returns as {"a":1,"b":2}.
  const Case cases[] = {
      {R"({"id":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"list_recordings"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"id":1,"method":"notifications/initialized"})", std::nullopt},
      {R"({"id":[1,{"b":2,"a":1}],"method":"ping"})",
       R"({"id":[1,{"a":1,"b":2}],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: prompts/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/read","params":{}})",
       R"({"error":{"code":-32602,"message":"Missing resource uri"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    const auto reply = handle_message(Json::parse(c.message), dir);
    if (!c.reply) {
      EXPECT_FALSE(reply) << c.message;
    } else {
      ASSERT_TRUE(reply) << c.message;
      EXPECT_EQ(reply->dump(), *c.reply) << c.message;
    }
  }
}

TEST(Initialize, NegotiatesKnownRevisionsAndFallsBack) {
  // A listed revision is echoed. Anything else falls back to 2025-03-26, whether a later date, a
  // number, or params that are null or an array.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {Json{{"protocolVersion", "2025-11-25"}}, "2025-03-26"},
      {Json{{"protocolVersion", 20250618}}, "2025-03-26"},
      {Json(nullptr), "2025-03-26"},
      {Json::array({"2025-06-18"}), "2025-03-26"},
  };
  for (const auto& [params, expected] : cases) {
    const auto result = handle_initialize(params);
    EXPECT_EQ(result["protocolVersion"], expected) << params.dump();
    EXPECT_EQ(result["serverInfo"]["name"], "harkwell");
    EXPECT_EQ(
        result["capabilities"].dump(),
        R"({"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})");
  }
}

TEST(CommandLine, FirstDataDirPairDecides) {
  using Args = std::vector<std::string>;
  // The first argument equal to --data-dir takes the next one as its value, whatever that is:
  // another --data-dir or an empty string counts. The form with an equals sign does not match, and
  // an option with nothing after it gives no value.
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"--data-dir"}, std::nullopt},
      {{"--data-dir", "/a", "--data-dir", "/b"}, "/a"},
      {{"--verbose", "--data-dir", "/a"}, "/a"},
      {{"--data-dir=/a"}, std::nullopt},
      {{"--data-dir", ""}, ""},
      {{"--data-dir", "--data-dir"}, "--data-dir"},
      {{"x", "--data-dir"}, std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    const auto got = data_dir_argument(args);
    if (!expected) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *expected);
    }
  }
}

}  // namespace
}  // namespace zc_mcp::testing
