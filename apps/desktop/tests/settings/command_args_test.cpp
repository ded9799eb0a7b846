// Decoding of the page's arguments by the command table: the messages the page sees for missing
// and undecodable keys and malformed bodies, optional keys, integer bounds, records, channels and
// the byte arrays of recorded voice samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/main/args.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/settings/ai_settings.hpp"
#include "zc_core/config/bridge.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_core/sources.hpp"

namespace harkwell_desktop::main {
namespace {

// Accepts each message and drops it. The tests care only about which channel object an argument
// resolves to.
class NullChannel final : public Channel {
 public:
  bool send(const nlohmann::json&) override { return true; }
};

class ArgsTest : public ::testing::Test {
 protected:
  ArgsTest() {
    // Only id 7 is an open channel. Any other id, such as the 8 used below, gives null, which
    // decoding turns into an error.
    shared_.open_channel = [this](std::uint64_t id) -> std::shared_ptr<Channel> {
      return id == 7 ? channel_ : nullptr;
    };
  }

  Args decode(std::string_view command, std::string_view body) {
    const CommandSpec* spec = find_command(command);
    // A misspelt command is a fault of the test, so it throws a type that `failure` does not catch
    // and cannot pass for a decoding message.
    if (!spec) throw std::logic_error("no command " + std::string(command));
    return decode_args(*spec, body, shared_);
  }
  // The message of a failed decoding, or "decoded".
  std::string failure(std::string_view command, std::string_view body) {
    // A body that decodes by mistake returns "decoded", which matches no expected message, so the
    // comparison fails instead of passing silently.
    try {
      decode(command, body);
      return "decoded";
    } catch (const zc_core::Error& e) {
      return e.what();
    }
  }

  std::shared_ptr<Channel> channel_ = std::make_shared<NullChannel>();
  Shared shared_;
};

TEST_F(ArgsTest, RefusesWhatTheTypesDoNotAllowWithThePagesMessages) {
  struct Case {
    const char* command;
    std::string body;
    std::string message;
  };
  // Faults come in three forms: a missing key, a key with a bad value, and a body that is not a
  // map. Integer limits are tested one step outside: 9223372036854775808 is one above the signed
  // 64-bit maximum, 4294967296 one above the unsigned 32-bit one, 256 one above a byte. A number
  // written with a point or an exponent is refused even when whole, as 2.0 and 1e0 show. Array
  // faults carry a zero-based index, so [1,256] fails at [1].
  const std::vector<Case> cases = {
      {"stop_session", "{}", "command stop_session missing required key id"},
      {"stop_session", R"({"ID":"a"})", "command stop_session missing required key id"},
      // The keys are read in table order: the missing first key is reported, not the bad second.
      {"pause_session", R"({"paused":"yes"})", "command pause_session missing required key id"},
      {"pause_session", R"({"id":"a","paused":"yes"})",
       "invalid args `paused` for command `pause_session`: invalid type: string, expected a "
       "boolean"},
      {"stop_session", R"({"id":null})",
       "invalid args `id` for command `stop_session`: invalid type: null, expected a string"},
      {"stop_session", R"({"id":5})",
       "invalid args `id` for command `stop_session`: invalid type: integer, expected a string"},
      {"export_recording_selection", R"({"id":"a","startMs":9223372036854775808,"endMs":1})",
       "invalid args `startMs` for command `export_recording_selection`: invalid value: number "
       "out of range, expected a signed 64-bit integer"},
      {"export_recording_selection", R"({"id":"a","startMs":1.5,"endMs":1})",
       "invalid args `startMs` for command `export_recording_selection`: invalid type: float, "
       "expected a signed 64-bit integer"},
      {"export_recording_selection", R"({"id":"a","startMs":0,"endMs":2.0})",
       "invalid args `endMs` for command `export_recording_selection`: invalid type: float, "
       "expected a signed 64-bit integer"},
      {"save_auto_stop", R"({"silenceMinutes":4294967296,"maxMinutes":1})",
       "invalid args `silenceMinutes` for command `save_auto_stop`: invalid value: number out of "
       "range, expected an unsigned 32-bit integer"},
      {"save_auto_stop", R"({"silenceMinutes":1,"maxMinutes":-1})",
       "invalid args `maxMinutes` for command `save_auto_stop`: invalid value: number out of "
       "range, expected an unsigned 32-bit integer"},
      {"enroll_voice_wav", R"({"bytes":[1,256],"replace":true})",
       "invalid args `bytes` for command `enroll_voice_wav`: [1]: invalid value: number out of "
       "range, expected an unsigned 8-bit integer"},
      {"enroll_voice_wav", R"({"bytes":[-1],"replace":true})",
       "invalid args `bytes` for command `enroll_voice_wav`: [0]: invalid value: number out of "
       "range, expected an unsigned 8-bit integer"},
      {"enroll_voice_wav", R"({"bytes":[3, 1.0],"replace":true})",
       "invalid args `bytes` for command `enroll_voice_wav`: [1]: invalid type: float, expected "
       "an unsigned 8-bit integer"},
      {"enroll_voice_wav", R"({"bytes":[1e0,2],"replace":true})",
       "invalid args `bytes` for command `enroll_voice_wav`: [0]: invalid type: float, expected "
       "an unsigned 8-bit integer"},
      {"enroll_voice_wav", R"({"bytes":"UklGRg==","replace":true})",
       "invalid args `bytes` for command `enroll_voice_wav`: invalid type: string, expected an "
       "array"},
      {"save_mcp_settings", R"({"enabled":true,"excludedProjectIds":["a",2]})",
       "invalid args `excludedProjectIds` for command `save_mcp_settings`: [1]: invalid type: "
       "integer, expected a string"},
      {"copy_recording_text", R"({"id":"a","part":"notes"})",
       "invalid args `part` for command `copy_recording_text`: Invalid argument part"},
      {"start_realtime", R"({"primary":"a","secondary":"b","channel":8})",
       "invalid args `channel` for command `start_realtime`: no open channel with this id"},
      {"status", "[]", "invalid args for command `status`: invalid type: array, expected a map"},
      {"status", "null", "invalid args for command `status`: invalid type: null, expected a map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.command, c.body), c.message) << c.command << ' ' << c.body;
  }
}

TEST_F(ArgsTest, MalformedAndOversizedBodiesNameTheCommandAndTheReadersFault) {
  // The four faults are an empty body, an unclosed object, text after the object and a trailing
  // comma.
  for (const std::string& body : {std::string(""), std::string("{"), std::string(R"({"id":"a"} x)"),
                                  std::string(R"({"id":"a",})")}) {
    std::string reader;
    try {
      // The expected text is taken from the JSON reader itself, so the test demands the same fault
      // report without fixing the reader's wording.
      zc_core::json::parse(body);
    } catch (const std::exception& e) {
      reader = err(e);
    }
    // If the reader accepted the body there would be nothing to compare, and the check below would
    // be meaningless.
    ASSERT_FALSE(reader.empty()) << body;
    EXPECT_EQ(failure("stop_session", body), "invalid args for command `stop_session`: " + reader);
  }
  // A syntax fault after a large byte array is placed in the text as the page sent it.
  std::string wav = R"({"bytes":[)";
  for (int i = 0; i < 1000; ++i) wav += "1,\n";
  // The trailing comma is the fault. It comes after the byte array, so a decoder that takes the
  // array out first must still report positions in the whole text.
  wav += R"(2],"replace":true,})";
  std::string reader;
  try {
    zc_core::json::parse(wav);
  } catch (const std::exception& e) {
    reader = err(e);
  }
  // Pins the position in the reader's own message, so the comparison after it cannot pass with
  // both sides wrong in the same way.
  EXPECT_NE(reader.find("line 1001"), std::string::npos) << reader;
  EXPECT_EQ(failure("enroll_voice_wav", wav),
            "invalid args for command `enroll_voice_wav`: " + reader);

  // The wrapping adds 9 characters to kMaxBodyBytes letters, which puts the body just over the
  // limit.
  const std::string huge = R"({"id":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  const std::string message = failure("stop_session", huge);
  // Searching backwards from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(message.rfind("invalid args for command `stop_session`: ", 0), 0u) << message;
  // Exactly the limit is read.
  std::string at_limit = R"({"id":"a"})";
  // JSON allows blanks after the value, so padding reaches the exact limit without changing what
  // is decoded.
  at_limit.resize(kMaxBodyBytes, ' ');
  EXPECT_EQ(decode("stop_session", at_limit).get<std::string>("id"), "a");
}

TEST_F(ArgsTest, ReadsValuesOptionalKeysAndIgnoresOthers) {
  {
    // An optional key set to null reads like an absent one, and a key the command does not know is
    // skipped even when its value is nested.
    Args a = decode("rename_session", R"({"id":"r1","name":null,"extra":[1,{"x":2}]})");
    EXPECT_EQ(a.get<std::string>("id"), "r1");
    EXPECT_EQ(a.opt<std::string>("name"), std::nullopt);
  }
  EXPECT_EQ(decode("rename_session", R"({"id":"r1"})").opt<std::string>("name"), std::nullopt);
  EXPECT_EQ(decode("rename_session", R"({"name":"Standup","id":"r1"})").opt<std::string>("name"),
            "Standup");
  // A key given twice counts with its last value.
  EXPECT_EQ(decode("stop_session", R"({"id":"a","id":"b"})").get<std::string>("id"), "b");

  // Both ends of the signed 64-bit range must survive exactly, which a detour through a double
  // would not allow for the maximum.
  Args bounds = decode("export_recording_selection",
                       R"({"id":"a","startMs":-9223372036854775808,"endMs":9223372036854775807})");
  EXPECT_EQ(bounds.get<std::int64_t>("startMs"), INT64_MIN);
  EXPECT_EQ(bounds.get<std::int64_t>("endMs"), INT64_MAX);
  Args minutes = decode("save_auto_stop", R"({"silenceMinutes":0,"maxMinutes":4294967295})");
  // The id is optional for this command, so leaving it out is no error and reads as empty.
  EXPECT_EQ(minutes.opt<std::string>("id"), std::nullopt);
  EXPECT_EQ(minutes.get<std::uint32_t>("maxMinutes"), UINT32_MAX);

  Args start =
      decode("start_app_session", R"({"appId":"x","mode":"live","format":{"sample_rate":48000,)"
                                  R"("bits_per_sample":24},"waitForAudio":true})");
  EXPECT_EQ(start.get<zc_core::RecordingFormat>("format"), (zc_core::RecordingFormat{48000, 24}));
  // An absent flag stays distinct from false: `waitForAudio` was sent and holds true, `force` was
  // not sent and is empty.
  EXPECT_EQ(start.opt<bool>("waitForAudio"), true);
  EXPECT_EQ(start.opt<bool>("force"), std::nullopt);

  // The part may be written as an object with the variant as its only key; the plain string
  // "summary" is among the cases further down.
  Args part = decode("copy_recording_text", R"({"id":"a","part":{"summary":null}})");
  EXPECT_EQ(part.get<recording_files::TextPart>("part"), recording_files::TextPart::Summary);

  Args project = decode("save_context_project", R"({"input":{"b":1,"a":[true]}})");
  // The free-form value keeps the page's key order, "b" before "a", rather than a sorted one.
  EXPECT_EQ(zc_core::json::dump_compact(project.get<zc_core::json::Value>("input")),
            R"({"b":1,"a":[true]})");

  Args realtime = decode("start_realtime", R"({"primary":"a","secondary":"b","channel":7})");
  // Compares pointers: the argument is the very channel that the lookup returned for id 7.
  EXPECT_EQ(realtime.get<std::shared_ptr<Channel>>("channel"), channel_);
}

// Every decoded value in one text, to compare two decodings.
std::string describe(Args& args) {
  namespace json = zc_core::json;
  std::string out;
  // Walks the command's table and not the body, so the order of keys in the body does not affect
  // the text.
  for (const ArgSpec& arg : args.spec().args()) {
    out += std::string(arg.key) + "=";
    // Each type is read with its own C++ type. An absent or null value adds nothing after "=", so
    // a missing flag gives "force=;" and a false one "force=false;".
    switch (arg.type) {
      case ArgType::text:
        // Text is written as a quoted JSON string, so an empty string differs from an absent one
        // and a semicolon inside a value stays within the quotes.
        if (auto v = args.opt<std::string>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::flag:
        if (auto v = args.opt<bool>(arg.key)) out += *v ? "true" : "false";
        break;
      case ArgType::i64:
        if (auto v = args.opt<std::int64_t>(arg.key)) out += std::to_string(*v);
        break;
      case ArgType::u32:
        if (auto v = args.opt<std::uint32_t>(arg.key)) out += std::to_string(*v);
        break;
      case ArgType::text_list:
        if (auto v = args.opt<std::vector<std::string>>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::json:
        if (auto v = args.opt<json::Value>(arg.key)) out += json::dump_compact(*v);
        break;
      case ArgType::format:
        if (auto v = args.opt<zc_core::RecordingFormat>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::local_model:
        if (auto v = args.opt<zc_core::config::LocalAsrModel>(arg.key)) out += json::enum_name(*v);
        break;
      case ArgType::live_summary:
        if (auto v = args.opt<zc_core::config::LiveSummary>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::bridge_routes:
        if (auto v = args.opt<std::vector<zc_core::config::BridgeRoute>>(arg.key))
          out += json::to_compact(*v);
        break;
      case ArgType::ai_input:
        if (auto v = args.opt<AiInput>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::llm_input:
        if (auto v = args.opt<LlmInput>(arg.key)) out += json::to_compact(*v);
        break;
      case ArgType::text_part:
        if (auto v = args.opt<recording_files::TextPart>(arg.key))
          out += std::to_string(static_cast<int>(*v));
        break;
      // These two are not compared by value here; their contents have checks of their own in other
      // tests.
      case ArgType::bytes:
      case ArgType::channel:
        out += "?";
        break;
    }
    out += ';';
  }
  return out;
}

// Common bodies are read by a quick scan, everything else by the JSON reader. A key with an escape
// always takes the reader, so the same body with one such extra member shows what the reader
// makes of it: both must agree, in values and in messages.
TEST_F(ArgsTest, QuickAndFullReadingsAgree) {
  // Turns a decoding into one string, either the described values or "error: " and the message, so
  // that success and failure can be compared alike.
  const auto outcome = [this](std::string_view command, const std::string& body) {
    try {
      Args a = decode(command, body);
      return describe(a);
    } catch (const zc_core::Error& e) {
      return std::string("error: ") + e.what();
    }
  };
  // The bodies gather spots where two readers could differ: escapes, repeated keys, a raw tab,
  // bytes that are not UTF-8, malformed or huge numbers, minus zero, integers one past their
  // range, misspelt literals, text after the object and deep nesting.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"start_app_session",
       R"({"appId":"a\"b\\c\/d\n\t","mode":"live","force":true,"waitForAudio":false,)"
       R"("mutePlayback":null,"format":{"sample_rate":44100,"bits_per_sample":16},)"
       R"("contextProjectId":"p","other":[1,-2.5,{"x":[true,null]}]})"},
      {"start_app_session", R"({"appId":"x","mode":"off","format":{"sample_rate":-1}})"},
      {"start_app_session", R"({"appId":"x","mode":"off","format":null,"force":"yes"})"},
      {"stop_session", R"(  {"id" : "a" , "id":"b"}  )"},
      {"stop_session", R"({"id":"tab	inside"})"},
      {"stop_session", R"({"id":"caf\u00e9"})"},
      {"stop_session", "{\"id\":\"caf\xc3\xa9\"}"},
      {"stop_session", "{\"id\":\"bad\xff\"}"},
      {"stop_session", R"({"id":"a","n":1e400})"},
      {"stop_session", R"({"id":"a","n":01})"},
      {"stop_session", R"({"id":"a","n":-})"},
      {"stop_session", R"({"id":"a"} {})"},
      {"stop_session", R"({"id":"a",})"},
      {"stop_session", R"({"id":nul})"},
      {"export_recording_selection", R"({"id":"a","startMs":-0,"endMs":99999999999999999999})"},
      {"export_recording_selection", R"({"id":"a","startMs":-9223372036854775808,"endMs":1.0})"},
      {"export_recording_selection", R"({"id":"a","startMs":12,"endMs":-9223372036854775809})"},
      {"save_auto_stop", R"({"id":null,"silenceMinutes":4294967295,"maxMinutes":0})"},
      {"save_auto_stop", R"({"silenceMinutes":-0,"maxMinutes":1})"},
      {"save_auto_stop", R"({"silenceMinutes":4294967296,"maxMinutes":1})"},
      {"pause_session", R"({"id":"a","paused":True})"},
      {"pause_session", R"({"id":"a","paused":0})"},
      {"save_mcp_settings", R"({"enabled":false,"excludedProjectIds":["a","b"]})"},
      {"set_local_asr", R"({"online":true,"enabled":true,"model":"small","retry":false})"},
      {"set_local_asr", R"({"online":true,"enabled":true,"model":"huge","retry":false})"},
      {"copy_recording_text", R"({"id":"a","part":"summary"})"},
      {"save_context_project", R"({"input":{"k":[1,2,{"z":"y"}],"k":0}})"},
      {"test_llm_settings",
       R"({"llm":{"provider":"p","base_url":"u","model":"m","api_key":null}})"},
      {"save_live_summary_settings", R"({"profile":{}})"},
      {"bridge_save_routes", R"({"routes":[]})"},
      {"track_event", R"({"event":"e","properties":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})"},
  };
  for (const auto& [command, body] : cases) {
    SCOPED_TRACE(std::string(command) + " " + body);
    // The first brace is searched for because one body starts with blanks.
    const auto brace = body.find('{');
    ASSERT_NE(brace, std::string::npos);
    std::string full = body;
    full.insert(brace + 1, R"("\u0071":0,)");
    // For a syntax error the 30 characters compared are "error: invalid args for comman". That
    // tells a fault of the whole body from one of a single key, whose message has the key's name
    // after "args".
    const std::string quick = outcome(command, body);
    // The inserted member moves the reader's positions: compare syntax errors by kind only.
    if (quick.find("syntax error") != std::string::npos ||
        quick.find(" at line ") != std::string::npos)
      EXPECT_EQ(outcome(command, full).substr(0, 30), quick.substr(0, 30));
    else
      EXPECT_EQ(outcome(command, full), quick);
  }
}

TEST_F(ArgsTest, ByteArraysDecodeWholeWhereverTheMemberStands) {
  // Two mebibytes of samples, 2097152 bytes, about the scale of a real recording rather than a few
  // numbers.
  std::vector<std::uint8_t> samples(2 << 20);
  // The cast keeps the product modulo 256: index 37 gives 259, stored as 3. As 7 is odd, each run
  // of 256 samples holds every byte value once, so numbers of one, two and three digits all occur.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  std::string list;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Before every thousandth element the separator is a comma, a line break and a blank, so white
    // space inside the array is covered as well.
    if (i) list += i % 1000 ? "," : ",\n ";
    list += std::to_string(samples[i]);
  }
  struct Case {
    std::string body;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> name;
  };
  // The member stands in the middle, first or last, is empty, or is given twice. For the repeated
  // one [0,255] wins over [1,2], while the nested [9] is ignored. In the last case the text
  // "bytes":[7] is only the content of a string and must not be taken for the member.
  const std::vector<Case> cases = {
      {R"({"replace":false,"bytes":[ )" + list + R"( ],"name":"Ann"})", samples, "Ann"},
      {R"({"bytes":[],"replace":false})", {}, std::nullopt},
      // A nested "bytes" is not the argument; the last top-level one is.
      {R"({"name":"x","profileId":null,"meta":{"bytes":[9]},"bytes":[1,2],"replace":true,)"
       R"("bytes":[0,255]})",
       {0, 255},
       "x"},
      // Forms the quick reading leaves to the JSON reader still decode.
      {R"({"byt\u0065s":[4,5],"replace":true})", {4, 5}, std::nullopt},
      {R"({"note":"\"bytes\":[7]","bytes":[8],"replace":true})", {8}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The first body is several megabytes long, so the trace shows only its start.
    SCOPED_TRACE(c.body.substr(0, 80));
    Args a = decode("enroll_voice_wav", c.body);
    // The vectors are compared inside EXPECT_TRUE, so a failure does not print their elements.
    EXPECT_TRUE(a.get<std::vector<std::uint8_t>>("bytes") == c.bytes);
    // Checks that members before and after the large array are still found, and that `name` is
    // empty where the body has none.
    EXPECT_EQ(a.opt<std::string>("name"), c.name);
  }
}

}  // namespace
}  // namespace harkwell_desktop::main
