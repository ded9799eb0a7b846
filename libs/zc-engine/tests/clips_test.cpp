// Voice clip files and playback: where clips lie, how they are written, read and removed, and
// how a clip of a running or finished recording plays.
#include <sys/stat.h>

#include "voice_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_engine/session/paused_audio.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using zc_store::voices::VoiceClip;

VoiceClip local_clip(const std::string& id) { return VoiceClip{id, "p", std::nullopt, 0, 1000, true}; }

// Puts the audio into the recording's archive as its one segment.
void archive(Engine& engine, const std::string& id, const std::vector<float>& audio) {
  zc_recorder::SegmentWriter writer(engine.session_dir(id), 0, 0, {16000, 16});
  writer.push(audio);
  const auto s = writer.finish();
  engine.store()->add_segment(id, s->index, s->start_ms, s->end_ms, s->path,
                              static_cast<std::int64_t>(s->bytes), s->sha256);
}

TEST_F(VoiceTest, ClipIdsThatAreNotPlainNamesWriteNothing) {
  const std::vector<float> audio = tone(500, kLowHz);
  for (const std::string& id : {std::string(65, 'a'), std::string("a-b"), std::string(""),
                               std::string("../up"), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of([&] { engine_->save_voice_clip(id, audio); }), "Invalid voice sample ID");
    EXPECT_NO_THROW(engine_->clean_local_clips({local_clip(id)}));
  }
  EXPECT_EQ(clip_files(), 0u);
  EXPECT_EQ(engine_->clip_path(std::string(64, 'Z')),
            clips_dir() / (std::string(64, 'Z') + ".flac"));
}

TEST_F(VoiceTest, AClipIsWrittenWholeOrNotAtAll) {
  const std::vector<float> first = tone(700, kLowHz);
  engine_->save_voice_clip("clip1", first);
  const std::vector<float> second = tone(300, kHighHz);
  engine_->save_voice_clip("clip1", second);  // replaces the file
  EXPECT_EQ(clip_files(), 1u);
  const auto read = engine_->read_voice_clip(local_clip("clip1"));
  ASSERT_EQ(read.size(), second.size());
  for (std::size_t i = 0; i < read.size(); i += 97) EXPECT_NEAR(read[i], second[i], 1e-4);

  // A folder that refuses the write keeps no temporary file.
  ::chmod(clips_dir().c_str(), 0500);
  EXPECT_NE(error_of([&] { engine_->save_voice_clip("clip2", first); }), "(no error)");
  ::chmod(clips_dir().c_str(), 0700);
  EXPECT_EQ(clip_files(), 1u);
  EXPECT_NE(error_of([&] { engine_->read_voice_clip(local_clip("clip2")); }), "(no error)");
}

TEST_F(VoiceTest, RemovingClipFiles) {
  engine_->save_voice_clip("kept", tone(300, kLowHz));
  engine_->save_voice_clip("gone", tone(300, kLowHz));
  VoiceClip of_recording = local_clip("kept");
  of_recording.local_file = false;
  zc_test::LogCapture log;
  // A recording's clip has no file of its own to remove; an already missing file is no error.
  engine_->clean_local_clips({of_recording, local_clip("gone"), local_clip("missing")});
  EXPECT_TRUE(fs::exists(engine_->clip_path("kept")));
  EXPECT_FALSE(fs::exists(engine_->clip_path("gone")));
  EXPECT_EQ(log.count("Could not remove voice sample file"), 0u);

  ::chmod(clips_dir().c_str(), 0500);
  engine_->clean_local_clips({local_clip("kept")});
  ::chmod(clips_dir().c_str(), 0700);
  EXPECT_TRUE(fs::exists(engine_->clip_path("kept")));
  EXPECT_EQ(log.count("Could not remove voice sample file"), 1u);
}

class ClipTest : public VoiceTest {
 protected:
  // A recording whose archive holds 3 s of the low voice from 1 s on, spoken by speaker 1, and the
  // voice "Ada" learned from it without a clip. Returns (recording, voice).
  std::pair<std::string, std::string> recording_with_a_learned_voice() {
    const auto id = new_recording_row({16000, 16}, "mic");
    std::vector<float> audio = silence_ms(1000);
    const auto speech = tone(3000, kLowHz);
    audio.insert(audio.end(), speech.begin(), speech.end());
    archive(*engine_, id, audio);
    const auto profile = engine_->store()->create_voice_profile("Ada");
    engine_->store()->add_voice_sample(profile, "pitch-model", std::vector<float>{1, 0, 0}, id,
                                       false);
    engine_->store()->save_speaker(speaker_row(id, 1, {1, 0, 0}, profile));
    say(id, 1000, 4000, 1);
    return {id, profile};
  }
};

TEST_F(ClipTest, ClipsOfRecordingsAndPlayback) {
  const auto [id, profile] = recording_with_a_learned_voice();
  // A voice learned from the recording without a clip gets one from its speaker's utterance.
  const auto clips = engine_->voice_samples(profile);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].session_id, id);
  EXPECT_EQ(clips[0].start_ms, 1000);
  EXPECT_EQ(clips[0].end_ms, 4000);
  EXPECT_EQ(engine_->read_voice_clip(clips[0]).size(), 3u * 16000);
  EXPECT_EQ(zc_audio::decode_wav_to_16k(engine_->voice_sample_audio(clips[0], std::nullopt)).size(),
            3u * 16000);

  struct Case {
    std::string name;
    VoiceClip clip;
    std::optional<session::PausedAudio> snapshot;
    std::string error;
    std::size_t samples = 0;
  };
  session::PausedAudio running{{}, tone(2000, kLowHz), 16000, 16};
  const std::vector<Case> cases = {
      {"a running recording plays from its snapshot", VoiceClip{"c", profile, id, 500, 1500, false},
       running, "", 16000},
      {"a snapshot without audio", VoiceClip{"c", profile, id, 500, 1500, false},
       session::PausedAudio{{}, {}, 16000, 16}, "No audio recorded yet"},
      {"a range past the archive's end", VoiceClip{"c", profile, id, 9000, 9500, false},
       std::nullopt, "No audio recorded yet"},
      {"a recording clip without a recording", VoiceClip{"c", profile, std::nullopt, 0, 500, false},
       std::nullopt, "Missing source recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> wav;
    const std::string error = error_of([&] { wav = engine_->voice_sample_audio(c.clip, c.snapshot); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(zc_audio::decode_wav_to_16k(wav).size(), c.samples);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Deleting a recording keeps the voice samples learned from it: their clips move out of its
// archive into files of their own and still play afterwards.
TEST_F(ClipTest, DeletingARecordingKeepsItsVoiceSamplesAudio) {
  const auto [id, profile] = recording_with_a_learned_voice();
  engine_->store()->set_status(id, "stopped", std::nullopt);

  engine_->delete_session(id);
  EXPECT_FALSE(engine_->store()->session(id));
  const auto clips = engine_->voice_samples(profile);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].local_file);
  EXPECT_EQ(clips[0].session_id, std::nullopt);
  EXPECT_TRUE(fs::exists(engine_->clip_path(clips[0].id)));
  EXPECT_EQ(engine_->read_voice_clip(clips[0]).size(), 3u * 16000);
}

}  // namespace
}  // namespace zc_engine::testing
