// The voice, speaker and application routes over a real engine, driven with curl.
#include <gtest/gtest.h>

#include "route_client.hpp"
#include "zc_store/voices.hpp"

namespace zc_local_api::testing {
namespace {

// Each test sends requests to the API that SetUp() starts and compares the status and body of the
// answers. Voices and speaker rows are written straight into the engine's store, and the routes
// then read and change that same data. Bodies are parsed where one field matters and compared as
// raw text where the order of members or the exact wording does.
class VoiceRoutes : public RouteTest {
 protected:
  void SetUp() override { start_api(); }
};

TEST_F(VoiceRoutes, ModelStatusKeepsItsOrderAndItsPathTakesOnlyGet) {
  const auto model = get("/v1/voices/model");
  EXPECT_EQ(model.status, 200);
  EXPECT_TRUE(model.body.starts_with(R"({"state":)")) << model.body;
  // "model" stands where a voice id would, so 405 instead of an answer about an unknown voice
  // shows that the fixed path wins.
  EXPECT_EQ(call("PATCH", "/v1/voices/model", R"({"name":"x"})").status, 405);
  EXPECT_EQ(call("DELETE", "/v1/voices/model").status, 405);
  EXPECT_EQ(get("/v1/apps").status, 200);
}

TEST_F(VoiceRoutes, RenameAndDeleteVoices) {
  auto& store = *engine_->store();
  store.create_voice_profile("Alice");
  const auto bob = store.create_voice_profile("Bob");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"name":"Alice"})", 400, "Another voice is already called “Alice”"},
      {R"({"name":"   "})", 400, "Enter a name"},
      {R"({"name":")" + std::string(81, 'n') + R"("})", 400, "Names are limited to 80 characters"},
  };
  for (const auto& c : cases) {
    const auto answer = call("PATCH", "/v1/voices/" + bob, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(json_of(answer)["error"], c.error);
  }
  // Valid JSON without a name is 422, while a name that is there but not acceptable is 400 as in
  // the cases above.
  EXPECT_EQ(call("PATCH", "/v1/voices/" + bob, "{}").status, 422);
  EXPECT_EQ(call("PATCH", "/v1/voices/" + bob, "[]").status, 422);
  EXPECT_EQ(call("PATCH", "/v1/voices/" + bob, R"({"name":"x"})", std::nullopt).status, 415);

  // An array body is read by position, so its first element is the name. The outer spaces go and
  // the inner run of three becomes one.
  const auto renamed = call("PATCH", "/v1/voices/" + bob, R"(["  Robert   Smith "])");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(renamed.body.starts_with(R"({"created_at":)"));
  EXPECT_EQ(json_of(renamed)["name"], "Robert Smith");
  const auto listed = json_of(get("/v1/voices"));
  // Stops the test here on a wrong count, since the next line indexes the second entry.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "Robert Smith");

  // An unknown voice gives 400, unlike an unknown recording, which gives 404.
  const auto unknown = call("DELETE", "/v1/voices/nobody");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"No such voice"})");
  EXPECT_EQ(call("DELETE", "/v1/voices/" + bob).body, R"({"ok":true})");
  EXPECT_EQ(json_of(get("/v1/voices")).size(), 1u);
}

TEST_F(VoiceRoutes, SpeakersOfARecording) {
  const auto unknown = get("/v1/sessions/ghost/speakers");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no session ghost"})");
  const auto id = finished_recording();
  EXPECT_EQ(get("/v1/sessions/" + id + "/speakers").body, "[]");
  // An index that is not a number is refused with plain text, not with the JSON error object of
  // the other refusals.
  const auto index = call("POST", "/v1/sessions/" + id + "/speakers/x", "{}");
  EXPECT_EQ(index.status, 400);
  EXPECT_TRUE(index.body.starts_with("Invalid URL: ")) << index.body;
  EXPECT_EQ(call("POST", "/v1/sessions/ghost/speakers/0", "{}").status, 404);

  auto& store = *engine_->store();
  const auto alice = store.create_voice_profile("Alice");
  zc_store::voices::SpeakerRow speaker;
  speaker.session_id = id;
  speaker.idx = 0;
  speaker.model = "test-model";
  speaker.n = 1;
  speaker.speech_ms = 4000;
  // Null, a missing member and a null array element all clear the name. Each round saves the row
  // with Alice's profile again, because the round before cleared it and the next body would
  // otherwise have nothing to clear.
  for (const std::string body : {R"({"name":null})", "{}", "[null]"}) {
    speaker.profile_id = alice;
    speaker.user_set = true;
    store.save_speaker(speaker);
    ASSERT_EQ(json_of(get("/v1/sessions/" + id + "/speakers"))[0]["name"], "Alice");
    const auto answer = call("POST", "/v1/sessions/" + id + "/speakers/0", body);
    ASSERT_EQ(answer.status, 200) << body << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"([{"idx":0,"name":null)")) << answer.body;
  }
  // An object may leave the name out, but an array must hold its element.
  EXPECT_EQ(call("POST", "/v1/sessions/" + id + "/speakers/0", "[]").status, 422);
  // A blank name is an error and does not count as clearing it.
  const auto blank = call("POST", "/v1/sessions/" + id + "/speakers/0", R"({"name":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"Enter a name"})");
}

}  // namespace
}  // namespace zc_local_api::testing
