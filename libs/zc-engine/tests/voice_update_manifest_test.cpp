// The speaker-model update manifest: its validation, the version rule, its JSON form, its place in
// the cache and the applied update as the store records it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_engine/speakers/updates_version.hpp"
#include "zc_test/error_text.hpp"

namespace zc_engine::testing {
namespace {

using speakers::updates::read_manifest;
using speakers::updates::SemanticVersion;
using speakers::updates::VoiceModelUpdate;
using speakers::updates::write_manifest;
using zc_test::error_text;

// Sixty-four lower-case hexadecimal digits, the one form of checksum the validation rows accept:
// 63 digits, upper case and a letter beyond f are each refused. The expected JSON texts and file
// names below are built from it too.
const std::string kDigest(64, 'a');

// A manifest that passes every rule, built anew on each call, so a test can spoil one field and
// know which rule answers. The minimum version 0.1.0 is accepted while 0.1.1 and 0.1.0+1 are
// refused as newer, so the rows on minimum versions depend on the program's own version and need
// new numbers when that moves.
VoiceModelUpdate valid_update() {
  return {"campplus-mini", 2, 1000, {"https://models.example.com/mini.onnx"}, kDigest, "0.1.0"};
}

// Limits are tested on both sides: an id of 96 bytes passes and 97 fails, 67108864 bytes pass and
// one more fails, four mirrors pass and five fail.
TEST(VoiceUpdateManifest, ValidationNamesTheFirstRuleThatFails) {
  const std::string ok = "(no error)";
  const struct {
    const char* name;
    // Receives the row's own copy of the valid manifest and alters it in place; the "valid" row
    // leaves it untouched as the control.
    std::function<void(VoiceModelUpdate&)> change;
    std::string message;
  } cases[] = {
      {"valid", [](auto&) {}, ok},
      {"version 0", [](auto& u) { u.version = 0; }, "Invalid voice model ID"},
      {"default id", [](auto& u) { u.id = "campplus-zh-en-advanced"; }, "Invalid voice model ID"},
      {"empty id", [](auto& u) { u.id = ""; }, "Invalid voice model ID"},
      {"97-byte id", [](auto& u) { u.id = std::string(97, 'x'); }, "Invalid voice model ID"},
      {"96-byte id", [](auto& u) { u.id = std::string(96, 'x'); }, ok},
      {"id with a slash", [](auto& u) { u.id = "../mini"; }, "Invalid voice model ID"},
      {"id with a space", [](auto& u) { u.id = "mini v2"; }, "Invalid voice model ID"},
      {"id of every allowed kind", [](auto& u) { u.id = "Az09-._"; }, ok},
      {"bad id before bad size",
       [](auto& u) {
         // Two fields are broken at once and only the ID message is expected, which fixes the
         // order of the checks: the id is judged before the size.
         u.id = "";
         u.bytes = 0;
       },
       "Invalid voice model ID"},
      {"0 bytes", [](auto& u) { u.bytes = 0; }, "Invalid voice model size"},
      {"64 MiB", [](auto& u) { u.bytes = 67108864; }, ok},
      {"64 MiB + 1", [](auto& u) { u.bytes = 67108865; }, "Invalid voice model size"},
      {"upper-case digest", [](auto& u) { u.sha256 = std::string(64, 'A'); },
       "Invalid voice model checksum"},
      {"63 digits", [](auto& u) { u.sha256 = std::string(63, 'a'); },
       "Invalid voice model checksum"},
      {"not hexadecimal", [](auto& u) { u.sha256 = std::string(64, 'g'); },
       "Invalid voice model checksum"},
      {"no mirrors", [](auto& u) { u.mirrors.clear(); }, ok},
      {"4 mirrors", [](auto& u) { u.mirrors.assign(4, "https://a.example/m"); }, ok},
      {"5 mirrors", [](auto& u) { u.mirrors.assign(5, "https://a.example/m"); },
       "Invalid voice model mirrors"},
      {"loopback http mirrors",
       [](auto& u) {
         u.mirrors = {"http://127.0.0.1:9/m", "http://localhost:1/m", "http://[::1]:8080/m",
                      "https://10.0.0.2:8443/m"};
       },
       ok},
      {"local-network http mirror", [](auto& u) { u.mirrors = {"http://192.168.1.20/m"}; },
       "Invalid voice model mirrors"},
      {"ftp mirror", [](auto& u) { u.mirrors = {"ftp://a.example/m"}; },
       "Invalid voice model mirrors"},
      {"mirror with a password", [](auto& u) { u.mirrors = {"https://u:p@a.example/m"}; },
       "Invalid voice model mirrors"},
      {"relative mirror", [](auto& u) { u.mirrors = {"/mini.onnx"}; },
       "Invalid voice model mirrors"},
      {"minimum pre-release", [](auto& u) { u.minimum_app_version = "0.1.0-rc.1"; }, ok},
      {"minimum older", [](auto& u) { u.minimum_app_version = "0.0.9"; }, ok},
      {"minimum 0.1.1", [](auto& u) { u.minimum_app_version = "0.1.1"; },
       "Voice model requires a newer Harkwell version"},
      {"minimum 0.1.0+1", [](auto& u) { u.minimum_app_version = "0.1.0+1"; },
       "Voice model requires a newer Harkwell version"},
      {"minimum 1.0.0", [](auto& u) { u.minimum_app_version = "1.0.0"; },
       "Voice model requires a newer Harkwell version"},
      {"minimum latest", [](auto& u) { u.minimum_app_version = "latest"; },
       "Invalid semantic version: expected major.minor.patch"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change, such as cleared mirrors, from leaking into
    // the next.
    VoiceModelUpdate u = valid_update();
    c.change(u);
    EXPECT_EQ(error_text([&] { u.validate(); }), c.message) << c.name;
  }
}

TEST(VoiceUpdateManifest, SemanticVersionsParseStrictly) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1.2.3-alpha.1+build.007", "(no error)"},
      {"18446744073709551615.0.0", "(no error)"},
      {"1.2", "Invalid semantic version: expected major.minor.patch"},
      {"1.2.3.4", "Invalid semantic version: patch version is not a number"},
      {"01.2.3", "Invalid semantic version: leading zero in major version"},
      {"1..3", "Invalid semantic version: empty minor version"},
      {"v1.2.3", "Invalid semantic version: major version is not a number"},
      {"18446744073709551616.0.0", "Invalid semantic version: major version is too large"},
      {"1.2.3-", "Invalid semantic version: empty pre-release identifier"},
      {"1.2.3-rc..1", "Invalid semantic version: empty pre-release identifier"},
      {"1.2.3-01", "Invalid semantic version: leading zero in pre-release identifier"},
      {"1.2.3-r_c", "Invalid semantic version: invalid character in pre-release"},
      {"1.2.3+", "Invalid semantic version: empty build metadata identifier"},
      {"", "Invalid semantic version: expected major.minor.patch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { SemanticVersion::parse(c.text); }), c.message) << c.text;
  }
}

// Numeric identifiers compare by value, so 2 is below 10, and rank below words; a longer list
// ranks above its own prefix. A pre-release is below its release. Unlike the Semantic Versioning
// standard, which ignores build metadata in precedence, 0.1.0+1 ranks above 0.1.0 here.
TEST(VoiceUpdateManifest, SemanticVersionsOrderWithBuildMetadataAbove) {
  // Each ranks strictly below the next.
  const char* ascending[] = {
      "0.1.0-1",    "0.1.0-2",    "0.1.0-10", "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta",
      "0.1.0-beta", "0.1.0-rc.1", "0.1.0",    "0.1.0+1",     "0.1.0+2",       "0.1.0+10",
      "0.1.0+a",    "0.1.0+a.1",  "0.1.1",    "0.2.0",       "0.10.0",        "1.0.0",
  };
  // Compares neighbours only, 17 pairs from 18 entries, so a new entry must be inserted at its
  // exact rank.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = SemanticVersion::parse(ascending[i]);
    const auto higher = SemanticVersion::parse(ascending[i + 1]);
    EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(higher, lower) << ascending[i + 1] << " > " << ascending[i];
  }
  // Numeric build identifiers are equal by value, so different texts can give equal versions.
  EXPECT_EQ(SemanticVersion::parse("1.0.0+007"), SemanticVersion::parse("1.0.0+7"));
}

TEST(VoiceUpdateManifest, ReaderTakesOneObjectWithEveryKeyOnce) {
  // Everything but the id and the outer braces, so each row can supply, repeat or leave out the id
  // and append further keys.
  const std::string body =
      R"("version":2,"bytes":1000,"mirrors":["https://a.example/m"],"sha256":")" + kDigest +
      R"(","minimum_app_version":"0.1.0")";
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"id":"campplus-mini",)" + body + "}", true},
      {R"({"id":"campplus-mini","note":{"x":[1,2]},"note":1,)" + body + "}", true},  // unknown
      {" \n{\"id\":\"campplus-mini\"," + body + "}\t\n", true},
      {R"({"id":"campplus-mini","id":"other",)" + body + "}", false},  // repeated
      {R"({"id":"campplus-mini",)" + body + R"(,"sha256":")" + kDigest + "\"}", false},
      {"{" + body + "}", false},  // missing id
      {R"({"id":"campplus-mini","version":2,"bytes":1000,"mirrors":[],"sha256":")" + kDigest +
           "\"}",
       false},                                               // missing minimum_app_version
      {R"({"id":"campplus-mini",)" + body + "} {}", false},  // trailing text
      {R"({"id":"campplus-mini",)" + body + "}x", false},
      {R"({"id":"campplus-mini","mirrors":[1],"version":2,"bytes":1,"sha256":"","minimum_app_version":""})",
       false},
      {R"(["campplus-mini",2,1000,[],")" + kDigest + R"(","0.1.0"])", false},  // not an object
      {"", false},
  };
  for (const auto& c : cases) {
    // Only success or failure is compared, so the wording of the reader's errors may change
    // freely.
    EXPECT_EQ(error_text([&] { read_manifest(c.text); }) == "(no error)", c.reads) << c.text;
  }
}

TEST(VoiceUpdateManifest, IntegersAreNonNegativeAndFit64Bits) {
  // The empty checksum and minimum version read without error: the reader checks presence and
  // type, while the meaning of values is left to validate(). Version 0 therefore reads here
  // although validation refuses it.
  const auto with_version = [](const std::string& v) {
    return R"({"id":"m","version":)" + v +
           R"(,"bytes":1,"mirrors":[],"sha256":"","minimum_app_version":""})";
  };
  EXPECT_EQ(read_manifest(with_version("18446744073709551615")).version, UINT64_MAX);
  EXPECT_EQ(read_manifest(with_version("0")).version, 0u);
  // 1.0 and 1e3 are whole in value but are not written as integers, so they are refused too. The
  // quoted 2 is a JSON string.
  for (const char* bad : {"18446744073709551616", "-1", "1.0", "1e3", "\"2\"", "null"}) {
    EXPECT_NE(error_text([&] { read_manifest(with_version(bad)); }), "(no error)") << bad;
  }
}

TEST(VoiceUpdateManifest, WriterEmitsCompactJsonInFieldOrder) {
  VoiceModelUpdate u = valid_update();
  // The quotation marks in this address force the writer to escape them, which the round trip
  // below must undo.
  u.mirrors.push_back("http://127.0.0.1:8080/m?a=\"b\"");
  const std::string text = write_manifest(u);
  EXPECT_EQ(
      text,
      R"({"id":"campplus-mini","version":2,"bytes":1000,"mirrors":["https://models.example.com/mini.onnx","http://127.0.0.1:8080/m?a=\"b\""],"sha256":")" +
          kDigest + R"(","minimum_app_version":"0.1.0"})");
  EXPECT_EQ(read_manifest(text), u);
}

TEST(VoiceUpdateManifest, CacheAndTemporaryPathsShareTheCacheFolder) {
  const VoiceModelUpdate u = valid_update();
  const std::filesystem::path data = "/data";
  EXPECT_EQ(u.cache_path(data), data / "models" / "voice" / (kDigest + ".onnx"));
  // Same manifest and same folder, yet each call must give a new name, so two downloads of one
  // model do not write to the same file.
  const auto first = u.temp_path(data);
  const auto second = u.temp_path(data);
  EXPECT_NE(first, second);
  // Sharing the folder lets a finished file be renamed into place without crossing file systems.
  EXPECT_EQ(first.parent_path(), u.cache_path(data).parent_path());
  const std::string name = first.filename().string();
  // The length must hold before the name is cut up, since substr throws when its start lies past
  // the end; hence ASSERT rather than EXPECT.
  ASSERT_EQ(name.size(), 64 + 1 + 26 + 5) << name;  // "<sha256>.<new id>.part"
  EXPECT_EQ(name.substr(0, 65), kDigest + ".");
  // The suffix starts at 64 + 1 + 26 = 91.
  EXPECT_EQ(name.substr(91), ".part");
}

class ActiveVoiceUpdate : public EngineTest {};

TEST_F(ActiveVoiceUpdate, ReadsTheStoredManifestAndValidatesIt) {
  start();
  // With no update applied the answer is an empty optional, not an error.
  EXPECT_EQ(engine_->active_voice_update(), std::nullopt);

  const VoiceModelUpdate applied = valid_update();
  engine_->store()->switch_voice_model(write_manifest(applied), applied.id, {});
  EXPECT_EQ(engine_->active_voice_update(), applied);

  VoiceModelUpdate invalid = applied;
  // Neither the writer nor the store objects to a size of 0; the rule is applied when the stored
  // manifest is read back.
  invalid.bytes = 0;
  engine_->store()->switch_voice_model(write_manifest(invalid), invalid.id, {});
  EXPECT_EQ(error_of([&] { engine_->active_voice_update(); }), "Invalid voice model size");

  // Valid JSON with most keys absent, so reading fails before validation can run.
  engine_->store()->switch_voice_model("{\"id\":\"m\"}", "m", {});
  EXPECT_NE(error_of([&] { engine_->active_voice_update(); }), "(no error)");
}

}  // namespace
}  // namespace zc_engine::testing
