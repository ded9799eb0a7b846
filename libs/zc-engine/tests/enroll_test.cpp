// Enrolling voices from speech: what counts as enough clear speech of one person, where the
// sample's clip goes, replacing and adding samples, and the WAV, file and recording entry points.
#include <fstream>

#include "voice_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// The lengths given are those of the speech chunks a test wants to end up with, not of the tones.
// burst_for_chunk turns each into the burst length that yields it, so the case tables can state
// limits such as 999 and 1000 ms directly. The pitch stands for the voice.
std::vector<float> speech_chunks(const std::vector<std::pair<std::int64_t, float>>& chunks) {
  std::vector<Burst> parts;
  for (const auto& [ms, hz] : chunks) parts.push_back({burst_for_chunk(ms), hz});
  return bursts(parts);
}

// Every case enrols under a name of its own, so a refusal can only come from the speech and not
// from a name already taken. The refused cases must leave no profile, and the count after the loop
// checks that they left no clip either.
TEST_F(VoiceTest, HowMuchSpeechOfHowManySpeakersEnrols) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, float>> chunks;  // chunk length and pitch
    std::size_t high_dims;                                // length of the high voice's vectors
    std::string error;                                    // empty: enrolled
  };
  // Chunks below one second are dropped before the sum is taken: 1000 + 1000 ms just reaches the
  // two seconds needed, while 999 + 1500 ms is 2499 ms of sound but counts as only 1500. In the
  // last case the two voices' vectors differ in length, which must be refused as two speakers
  // rather than fail in the comparison.
  const std::vector<Case> cases = {
      {"two chunks of exactly one second", {{1000, kLowHz}, {1000, kLowHz}}, 3, ""},
      {"a 999 ms chunk does not count", {{999, kLowHz}, {1500, kLowHz}}, 3,
       "Record at least two seconds of clear speech"},
      {"no speech at all", {}, 3, "Record at least two seconds of clear speech"},
      {"two voices", {{1200, kLowHz}, {1200, kHighHz}}, 3, "Choose a sample with only one speaker"},
      {"vectors of another length", {{1200, kLowHz}, {1200, kHighHz}}, 4,
       "Choose a sample with only one speaker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The embedder is replaced for each case because the length of the high voice's vectors is
    // fixed when it is constructed.
    engine_->set_embedder(std::make_shared<PitchEmbedder>(c.high_dims));
    const std::string name = "Voice of " + c.name;
    const std::string error = error_of(
        [&] { engine_->enroll(speech_chunks(c.chunks), name, std::nullopt, false, std::nullopt); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_TRUE(engine_->store()->voice_profile_by_name(name));
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(engine_->store()->voice_profile_by_name(name));
    }
  }
  // Only the successful enrolment left a clip file.
  EXPECT_EQ(clip_files(), 1u);
}

// The speech is two chunks of 1500 ms, enough to enrol with a model set, so the missing model is
// the only reason for the refusal.
TEST_F(VoiceTest, NothingIsEnrolledWithoutAModel) {
  engine_->set_embedder(nullptr);
  EXPECT_EQ(error_of([&] {
              engine_->enroll(speech_chunks({{1500, kLowHz}, {1500, kLowHz}}), "Ada",
                              std::nullopt, false, std::nullopt);
            }),
            "Voice recognition model is unavailable");
  EXPECT_TRUE(engine_->store()->voice_profiles().empty());
}

TEST_F(VoiceTest, AWavEnrolsFromItsFirstTwentySecondsKeptAsTheClip) {
  // 30 s of speech: bursts of 1.5 s every 3 s.
  std::vector<float> audio;
  // Each pass adds 3 s, a burst and its pause, so ten passes fill the 480000 samples. The resize
  // after the loop pins the length to exactly 30 s.
  while (audio.size() < 30u * 16000) {
    const auto t = tone(1500, kLowHz);
    audio.insert(audio.end(), t.begin(), t.end());
    const auto s = silence_ms(1500);
    audio.insert(audio.end(), s.begin(), s.end());
  }
  audio.resize(30u * 16000);
  const auto row = engine_->enroll_voice_wav(zc_audio::encode_wav(audio), "Ada", std::nullopt, false);
  EXPECT_EQ(row.name, "Ada");
  EXPECT_EQ(row.samples, 1);

  const auto clips = engine_->store()->voice_clips(row.id);
  ASSERT_EQ(clips.size(), 1u);
  // A voice enrolled from a WAV has no recording behind it, so its clip is a file of its own with
  // no session. Its range counts from the start of the sample, and 20000 ms at 16 kHz gives the
  // 320000 samples expected below.
  EXPECT_TRUE(clips[0].local_file);
  EXPECT_FALSE(clips[0].session_id);
  EXPECT_EQ(clips[0].start_ms, 0);
  EXPECT_EQ(clips[0].end_ms, 20000);
  const auto kept = zc_recorder::decode_flac(engine_->clip_path(clips[0].id));
  EXPECT_EQ(kept.sample_rate, 16000u);
  EXPECT_EQ(kept.samples.size(), 320000u);
}

TEST_F(VoiceTest, AWavOfUpToTwoMebibytesIsTaken) {
  // 44 header bytes and 1,048,554 16-bit samples make exactly 2 MiB.
  std::vector<float> audio = speech_chunks({{1500, kLowHz}, {1500, kLowHz}});
  // Growing the buffer pads it with silence after the speech, so the enrolment still finds its two
  // chunks at the front.
  audio.resize(1048554, 0.0f);
  std::vector<std::uint8_t> wav = zc_audio::encode_wav(audio);
  ASSERT_EQ(wav.size(), 2097152u);
  EXPECT_EQ(engine_->enroll_voice_wav(wav, "Ada", std::nullopt, false).name, "Ada");
  // One byte more, 2097153 in all, is refused, which shows that the limit itself is still allowed
  // and is measured on the whole file, header included.
  wav.push_back(0);
  EXPECT_EQ(error_of([&] { engine_->enroll_voice_wav(wav, "Bea", std::nullopt, false); }),
            "Voice sample is too large");
  // The WAV decoder's own refusal passes through.
  EXPECT_NE(error_of([&] {
              engine_->enroll_voice_wav(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, "Bea",
                                        std::nullopt, false);
            }),
            "(no error)");
}

// The fourth argument of enroll decides between the two: false adds a sample to the voice, true
// puts the new one in place of all it had. The clip files on disk must follow the store at each
// step, going from one to two and back to one.
TEST_F(VoiceTest, EnrollingIntoAVoiceReplacesOrAddsSamples) {
  const auto speech = speech_chunks({{1500, kLowHz}, {1500, kLowHz}});
  const auto ada = engine_->enroll(speech, "Ada", std::nullopt, false, std::nullopt);
  const auto first = engine_->store()->voice_clips(ada.id).at(0);
  ASSERT_TRUE(fs::exists(engine_->clip_path(first.id)));

  // A name given with a voice is ignored.
  auto added = engine_->enroll(speech, "Ignored", ada.id, false, std::nullopt);
  EXPECT_EQ(added.name, "Ada");
  EXPECT_EQ(added.samples, 2);
  EXPECT_TRUE(fs::exists(engine_->clip_path(first.id)));
  EXPECT_EQ(clip_files(), 2u);

  auto replaced = engine_->enroll(speech, std::nullopt, ada.id, true, std::nullopt);
  EXPECT_EQ(replaced.samples, 1);
  const auto clips = engine_->store()->voice_clips(ada.id);
  ASSERT_EQ(clips.size(), 1u);
  // Both earlier clips are gone from disk, and the one file left belongs to the new sample.
  EXPECT_EQ(clip_files(), 1u);
  EXPECT_TRUE(fs::exists(engine_->clip_path(clips[0].id)));

  // The store's refusals leave no clip file behind.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> profile;
    std::string error;
  };
  // Names are compared without regard to case, so "aDA" collides with "Ada", and a name of blanks
  // counts as none. A name is needed only when no voice is given, as the replacement above shows
  // by passing none.
  for (const auto& c : std::vector<Case>{
           {"aDA", std::nullopt, "That voice name is already in use"},
           {std::nullopt, std::nullopt, "Enter a name"},
           {"   ", std::nullopt, "Enter a name"},
           {std::nullopt, "nosuchvoice", "No such voice"},
       }) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { engine_->enroll(speech, c.name, c.profile, false, std::nullopt); }),
              c.error);
  }
  EXPECT_EQ(clip_files(), 1u);
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 1u);
}

TEST_F(VoiceTest, AnEnrolmentIsMatchedFromTheNextProfileRead) {
  {
    // Plants an outdated entry under the model's key, as if the profiles had been read before the
    // enrolment. The block ends before enroll is called, so profile_mu is not held while the
    // engine works.
    std::lock_guard lock(engine_->voice_state().profile_mu);
    engine_->voice_state().profile_cache.emplace("pitch-model", speakers::ProfileList{});
  }
  const auto ada = engine_->enroll(speech_chunks({{1500, kLowHz}, {1500, kLowHz}}), "Ada",
                                   std::nullopt, false, std::nullopt);
  // The stale list is gone; what the re-match read since holds the new voice.
  std::lock_guard lock(engine_->voice_state().profile_mu);
  auto& cache = engine_->voice_state().profile_cache;
  // An empty cache is a valid outcome too, since the profiles may not have been read again yet.
  // Only a filled one is checked, and the planted entry would fail there because it lacks the new
  // voice.
  if (cache) {
    ASSERT_TRUE(cache->second);
    ASSERT_EQ(cache->second->size(), 1u);
    EXPECT_EQ(cache->second->front().id, ada.id);
  }
}

TEST_F(VoiceTest, AudioFilesOfEveryKindEnrol) {
  // Speech as a 16 kHz WAV, then converted by sox or ffmpeg into the formats a user picks.
  const fs::path source = dir_ / "speech.wav";
  {
    const auto wav = zc_audio::encode_wav(speech_chunks({{1500, kLowHz}, {1500, kLowHz}}));
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  struct Case {
    std::string file;
    std::vector<std::string> options;
    bool ffmpeg = false;  // else sox
  };
  // The extension picks the output format in both tools, and the options come after the input so
  // that they apply to the output. Between them the cases cover rates below and above 16 kHz, one
  // and two channels, and integer, floating-point and compressed samples.
  const std::vector<Case> cases = {
      {"mono.wav", {"-r", "16000", "-c", "1"}},
      {"float-stereo-48k.wav", {"-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2"}},
      {"stereo-44k.flac", {"-r", "44100", "-c", "2"}},
      {"stereo-44k.ogg", {"-r", "44100", "-c", "2"}},
      {"8k.wav", {"-r", "8000", "-c", "1"}},
      {"stereo-44k.m4a", {"-ar", "44100", "-ac", "2", "-c:a", "aac", "-b:a", "96k"}, true},
      {"mono-48k.aac", {"-ar", "48000", "-ac", "1", "-c:a", "aac", "-b:a", "64k"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> argv = {"sox", source.string()};
    if (c.ffmpeg) argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source.string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back((dir_ / c.file).string());
    // A failed conversion ends the test here, as there would be no proper file to enrol from.
    ASSERT_EQ(zc_test::run_program(argv), 0);
    const auto row = engine_->enroll_voice_file((dir_ / c.file).string(), "Voice " + c.file,
                                                std::nullopt, false);
    EXPECT_EQ(row.samples, 1);
  }
}

TEST_F(VoiceTest, ASpeakerEnrolsFromTheirLongestUtteranceWhichIsThenAssignedToTheVoice) {
  const auto id = new_recording_row({16000, 16}, "mic");
  // The recording: speaker 1 speaks twice for 2 s (at 1 s and at 6 s), speaker 2 once, briefly.
  std::vector<float> audio = silence_ms(1000);
  for (const auto& part : {tone(2000, kLowHz), silence_ms(3000), tone(2000, kLowHz), silence_ms(2000)})
    audio.insert(audio.end(), part.begin(), part.end());
  {
    // The samples are written as a real segment and entered in the store, so the enrolment can
    // find the audio of an utterance by its times in the recording.
    zc_recorder::SegmentWriter writer(engine_->session_dir(id), 0, 0, {16000, 16});
    writer.push(audio);
    const auto s = writer.finish();
    engine_->store()->add_segment(id, s->index, s->start_ms, s->end_ms, s->path,
                                  static_cast<std::int64_t>(s->bytes), s->sha256);
  }
  // Speaker 1's utterances reach half a second beyond their tones on both sides, and both last
  // 3000 ms. This makes a tie on length, so the test also fixes which of the two is chosen.
  say(id, 500, 3500, 1);
  say(id, 5500, 8500, 1);
  say(id, 4000, 4500, 2);
  engine_->store()->save_speaker(speaker_row(id, 1));
  engine_->store()->save_speaker(speaker_row(id, 2));

  // Speaker 3 has no utterance in this recording, so there is nothing to take a sample from.
  EXPECT_EQ(error_of([&] { engine_->enroll_voice_speaker(id, 3, "Cy", std::nullopt, false); }),
            "No recorded sample for this speaker");

  const auto row = engine_->enroll_voice_speaker(id, 1, "Ada", std::nullopt, false);
  const auto clips = engine_->store()->voice_clips(row.id);
  ASSERT_EQ(clips.size(), 1u);
  // The clip only points at a range of the recording, unlike one from a WAV, so no clip file is
  // written.
  EXPECT_FALSE(clips[0].local_file);
  EXPECT_EQ(clips[0].session_id, id);
  EXPECT_EQ(clips[0].start_ms, 5500);  // the later of the two equally long utterances
  EXPECT_EQ(clips[0].end_ms, 8500);
  EXPECT_EQ(clip_files(), 0u);

  const auto views = engine_->speakers(id);
  // The speaker is looked up by the new profile's id, so finding one at all proves the assignment.
  // It must count as set by the user and show the voice's name.
  const auto ada = std::find_if(views.begin(), views.end(),
                                [&](const zc_core::SpeakerView& v) { return v.profile_id == row.id; });
  ASSERT_NE(ada, views.end());
  EXPECT_TRUE(ada->user_set);
  EXPECT_EQ(ada->name, "Ada");
}

}  // namespace
}  // namespace zc_engine::testing
