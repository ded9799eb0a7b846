/*
 * Pins down how voice vectors are stored and how voice records look as JSON. A vector becomes raw
 * 32-bit floats with no length or header, so the blob's size is the only sign of damage and must
 * be a multiple of four. The tests check the conversion alone, then through three tables including
 * damaged rows, and finally the exact JSON text of the records.
 */
#include <cstring>

#include "voices_fixture.hpp"
#include "zc_core/json.hpp"

namespace zc_store::testing {
namespace {

using voices::from_blob;
using voices::to_blob;

TEST(VoiceBlob, IsLittleEndianFloatsWithoutHeader) {
  const std::vector<float> v{1.0f, -2.5f, 0.1f};
  const auto blob = to_blob(v);
  ASSERT_EQ(blob.size(), 12u);
  // 1.0f is 0x3f800000: little-endian puts the low byte first.
  EXPECT_EQ(blob[0], std::byte{0x00});
  EXPECT_EQ(blob[3], std::byte{0x3f});
  EXPECT_EQ(from_blob(blob), v);
  // 192 floats at 4 bytes each make 768 bytes.
  EXPECT_EQ(to_blob(std::vector<float>(192, 0.5f)).size(), 768u);
  // Zero bytes is a whole number of floats, so an empty blob is an empty vector and not an error.
  EXPECT_TRUE(from_blob({}).empty());
}

TEST(VoiceBlob, RefusesALengthThatIsNotWholeFloats) {
  // Divided by four, these lengths leave remainders of 1, 3, 2 and 3.
  for (std::size_t bytes : {1u, 3u, 10u, 1023u}) {
    const std::vector<std::byte> blob(bytes, std::byte{0x41});
    try {
      from_blob(blob);
      // Records the failure without leaving the test, so the remaining lengths are still tried.
      ADD_FAILURE() << bytes << " bytes were read";
    } catch (const zc_core::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Damaged voice vector: " + std::to_string(bytes) +
                                           " bytes is not a whole number of 32-bit floats");
    }
  }
}

using VoiceBlobRows = VoicesTest;

TEST_F(VoiceBlobRows, VectorsRoundTripThroughEveryColumnAndDamagedOnesAreRefused) {
  const auto rec = new_recording();
  const auto profile = store_->create_voice_profile("Alice");
  // Values that rounding or a detour through text could change: the smallest subnormal, negative
  // zero, one near the float maximum and a tiny one.
  std::vector<float> odd{std::numeric_limits<float>::denorm_min(), -0.0f, 3.4e38f, 1e-7f};
  store_->add_voice_sample(profile, "ecapa", odd, std::nullopt, false);
  store_->save_voice_turns(rec, 0, 10000, {{100, 900, "ecapa", odd}});
  store_->save_speaker({rec, 1, "ecapa", odd, 1, 800, std::nullopt, std::nullopt, false});

  const auto samples = store_->voice_samples("ecapa");
  ASSERT_EQ(samples.size(), 1u);
  // Compares bytes because == treats -0.0f and 0.0f as equal and would miss a lost sign. Four
  // floats take 16 bytes.
  EXPECT_EQ(0, std::memcmp(samples[0].vector.data(), odd.data(), 16));
  EXPECT_EQ(store_->voice_turns(rec).at(0).vector, odd);
  EXPECT_EQ(store_->session_speakers(rec).at(0).sum, odd);

  // Nine bytes hold two whole floats and one stray byte, so a reader that ignored the rest would
  // return a plausible vector. Each read below must throw instead.
  exec("UPDATE voice_samples SET vector = x'00000000000000803f'");  // 9 bytes
  exec("UPDATE voice_turns SET vector = x'0000'");
  exec("UPDATE session_speakers SET sum = x'00000000000000000000'");  // 10 bytes
  EXPECT_THROW(store_->voice_samples("ecapa"), zc_core::Error);
  EXPECT_THROW(store_->voice_turns(rec), zc_core::Error);
  EXPECT_THROW(store_->session_speakers(rec), zc_core::Error);
  // The store stays usable after a refused read.
  EXPECT_EQ(store_->voice_profiles().size(), 1u);
}

TEST(VoiceJson, ProfileRowHasItsSixKeysInOrder) {
  const voices::VoiceProfileRow row{
      "01hv", "Ann \"A\"", "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z", 3, 2};
  EXPECT_EQ(zc_core::json::to_compact(row),
            R"({"id":"01hv","name":"Ann \"A\"","created_at":"2024-01-01T00:00:00.000Z",)"
            R"("updated_at":"2024-01-02T00:00:00.000Z","samples":3,"recordings":2})");
  // Reading the text back must restore the quotes that were escaped in the name.
  EXPECT_EQ(zc_core::json::read<voices::VoiceProfileRow>(zc_core::json::to_compact(row)), row);
}

TEST(VoiceJson, InProcessRecordsWriteFloatsShortAndAbsentValuesAsNull) {
  // Floats are written with the shortest digits that identify them as floats. Widened to double
  // first, 0.1f would appear as 0.10000000149011612.
  const voices::SpeakerRow s{"rec", 2, "ecapa", {0.1f, 1.0f}, 1, 500, std::nullopt, 0.7f, true};
  EXPECT_EQ(zc_core::json::to_compact(s),
            R"({"session_id":"rec","idx":2,"model":"ecapa","sum":[0.1,1.0],"n":1,)"
            R"("speech_ms":500,"profile_id":null,"score":0.7,"user_set":true})");
  const voices::VoiceClip c{"c1", "p1", std::nullopt, 10, 20, true};
  EXPECT_EQ(zc_core::json::read<voices::VoiceClip>(zc_core::json::to_compact(c)), c);
  const voices::VoiceTurn t{5, 6, "m", {0.25f}};
  EXPECT_EQ(zc_core::json::read<voices::VoiceTurn>(zc_core::json::to_compact(t)), t);
  const voices::VoiceSampleRow r{"p", "Ann", {2.5f}};
  EXPECT_EQ(zc_core::json::to_compact(r),
            R"({"profile_id":"p","profile_name":"Ann","vector":[2.5]})");
}

}  // namespace
}  // namespace zc_store::testing
