// The voice library: the enrolled voices, their enrolment from a file, WAV bytes or a recording's
// speaker, and a playable sample of each. Store and model work runs on the blocking pool.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harkwell_desktop/l10n.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/session/messages.hpp"
#include "zc_engine/session/paused_audio.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using Texts = std::array<std::string_view, 8>;  // indexed by Lang::index()
using zc_engine::Engine;

constexpr Texts kEnrollTitle = {"Choose voice sample",          "Elegir muestra de voz",
                                "Stimmprobe wählen",            "Choisir un échantillon vocal",
                                "音声サンプルを選択",           "Выбрать образец голоса",
                                "选择声纹样本",                 "Escolher amostra de voz"};
constexpr Texts kEnrollFilter = {"Audio", "Audio", "Audio", "Audio",
                                 "音声",  "Аудио", "音频",  "Áudio"};

// A running recording gets this long to hand over its audio for one clip: a busy recording must
// not hold the playback of a voice much longer.
constexpr auto kRecordedAudioWait = std::chrono::seconds(1);

Answer voices(const Shared& shared, Args&) {
  return record_answer(shared.state->engine->voices());
}

boost::asio::awaitable<Answer> rename_voice(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto name = args.take<Text>("name");
  auto rename = [engine = shared.state->engine, id = std::move(id), name = std::move(name)] {
    return record_answer(engine->rename_voice(id, name));
  };
  auto answer = co_await off_main(std::move(rename));
  co_return answer;
}

boost::asio::awaitable<Answer> delete_voice(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto remove = [engine = shared.state->engine, id = std::move(id)] {
    engine->delete_voice(id);
    return null_answer();
  };
  auto answer = co_await off_main(std::move(remove));
  co_return answer;
}

boost::asio::awaitable<Answer> merge_voices(Shared shared, Args args) {
  auto keep = args.take<Text>("keep");
  auto absorbed = args.take<Text>("absorbed");
  auto merge = [engine = shared.state->engine, keep = std::move(keep),
                absorbed = std::move(absorbed)] {
    engine->merge_voices(keep, absorbed);
    return null_answer();
  };
  auto answer = co_await off_main(std::move(merge));
  co_return answer;
}

OpenFileDialog enroll_dialog(l10n::Lang lang, const std::optional<Text>& title) {
  OpenFileDialog dialog;
  dialog.title = title && !zc_core::config::text::is_blank(*title)
                     ? *title
                     : std::string(kEnrollTitle[lang.index()]);
  dialog.filter_name = std::string(kEnrollFilter[lang.index()]);
  dialog.extensions = {"wav", "mp3", "m4a", "aac"};
  return dialog;
}

boost::asio::awaitable<Answer> enroll_voice_file(Shared shared, Args args) {
  auto name = args.opt<Text>("name");
  auto profile_id = args.opt<Text>("profileId");
  const bool replace = args.get<bool>("replace");
  auto title = args.opt<Text>("title");
  std::shared_ptr<Engine> engine = shared.state->engine;
  std::shared_ptr<Shell> shell = shared.state->shell;
  auto dialog = enroll_dialog(l10n::Lang::parse(engine->config().output_lang), title);
  // The dialog itself runs on the UI thread (Shell::open_file); the pool task only waits for it.
  auto enroll = [engine, shell, dialog = std::move(dialog), name = std::move(name),
                 profile_id = std::move(profile_id), replace] {
    const auto chosen = shell->open_file(dialog);
    if (!chosen) return null_answer();
    const std::string& path = chosen->native();
    if (!zc_core::config::text::is_valid_utf8(path))
      throw zc_core::Error("Invalid audio file path");
    return record_answer(engine->enroll_voice_file(path, name, profile_id, replace));
  };
  auto answer = co_await off_main(std::move(enroll));
  co_return answer;
}

boost::asio::awaitable<Answer> enroll_voice_wav(Shared shared, Args args) {
  auto bytes = args.take<std::vector<std::uint8_t>>("bytes");
  auto name = args.opt<Text>("name");
  auto profile_id = args.opt<Text>("profileId");
  const bool replace = args.get<bool>("replace");
  auto enroll = [engine = shared.state->engine, bytes = std::move(bytes), name = std::move(name),
                 profile_id = std::move(profile_id), replace] {
    return record_answer(engine->enroll_voice_wav(bytes, name, profile_id, replace));
  };
  auto answer = co_await off_main(std::move(enroll));
  co_return answer;
}

boost::asio::awaitable<Answer> enroll_voice_speaker(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto idx = args.get<std::int64_t>("idx");
  auto name = args.opt<Text>("name");
  auto profile_id = args.opt<Text>("profileId");
  const bool replace = args.get<bool>("replace");
  auto enroll = [engine = shared.state->engine, id = std::move(id), idx, name = std::move(name),
                 profile_id = std::move(profile_id), replace] {
    return record_answer(engine->enroll_voice_speaker(id, idx, name, profile_id, replace));
  };
  auto answer = co_await off_main(std::move(enroll));
  co_return answer;
}

using Snapshot = std::optional<zc_engine::session::PausedAudio>;
using SnapshotResult = zc_engine::session::Result<zc_engine::session::PausedAudio>;

// What the running recording `id` has recorded so far, when it answers within the wait; none for
// a recording that does not run, a full queue, an error or no answer in time.
boost::asio::awaitable<Snapshot> recorded_audio(std::shared_ptr<Engine> engine, std::string id) {
  if (!engine->is_active(id)) co_return std::nullopt;
  std::shared_ptr<zc_engine::session::SessionHandle> running;
  try {
    running = engine->handle(id);
  } catch (const std::exception&) {
    // It ended between the two looks.
  }
  if (!running) co_return std::nullopt;
  auto [reply, answer] = zc_runtime::oneshot<SnapshotResult>();
  const auto offered = running->try_offer(zc_engine::session::msg::RecordedAudio{std::move(reply)});
  if (offered != zc_runtime::TrySendResult::sent) co_return std::nullopt;
  std::optional<SnapshotResult> result;
  try {
    auto receive = answer.receive();
    result = co_await zc_runtime::with_timeout(std::move(receive), kRecordedAudioWait);
  } catch (const std::exception&) {
    // The recording let its archive writer go without answering.
  }
  if (!result) co_return std::nullopt;
  Snapshot snapshot;
  try {
    snapshot.emplace(std::move(result->get()));
  } catch (const std::exception&) {
  }
  co_return snapshot;
}

// The newest clip of the voice that plays. A running recording is asked for its audio on this
// task, so the pool never waits on a recording.
boost::asio::awaitable<Answer> voice_sample_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  std::shared_ptr<Engine> engine = shared.state->engine;
  auto list = [engine, id = std::move(id)] { return engine->voice_samples(id); };
  auto clips = co_await off_main(std::move(list));
  for (auto& clip : clips) {
    Snapshot snapshot;
    if (!clip.local_file && clip.session_id) {
      auto ask = recorded_audio(engine, *clip.session_id);
      snapshot = co_await std::move(ask);
    }
    auto cut = [engine, clip, snapshot = std::move(snapshot)] {
      return engine->voice_sample_audio(clip, snapshot);
    };
    std::optional<std::vector<std::uint8_t>> wav;
    try {
      auto task = off_main(std::move(cut));
      wav.emplace(co_await std::move(task));
    } catch (const std::exception&) {
      // This clip cannot be read any more; an older one may.
    }
    if (wav) co_return Answer::bytes(std::move(*wav));
  }
  throw zc_core::Error("No playable sample for this voice");
}

}  // namespace

void link_voice_commands(Bodies& bodies) {
  bodies.sync("voices", voices);
  bodies.async("rename_voice", rename_voice);
  bodies.async("delete_voice", delete_voice);
  bodies.async("merge_voices", merge_voices);
  bodies.async("enroll_voice_file", enroll_voice_file);
  bodies.async("enroll_voice_wav", enroll_voice_wav);
  bodies.async("enroll_voice_speaker", enroll_voice_speaker);
  bodies.async("voice_sample_audio", voice_sample_audio);
}

}  // namespace harkwell_desktop::main
