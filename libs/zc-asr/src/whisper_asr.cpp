/*
 * Transcribes audio on this machine with whisper.cpp. load() opens a model file into a context and
 * a state, which WhisperAsr holds as one shared Model; transcribe() hands a closure to
 * zc_runtime::blocking that takes the model's lock, runs the decoder and turns its segments into
 * cleaned texts with millisecond bounds. The library's log lines go to the program's logger, and
 * load() takes the reason for a refused file from that path, so the callbacks are installed before
 * the model is opened.
 */
#include "zc_asr/whisper_asr.hpp"

#include <whisper.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "zc_audio/samples.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"


// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr::whisper {

namespace {

// The last error line whisper.cpp or ggml logged on this thread: the cause of a failed load.
thread_local std::string t_last_library_error;

// Called from C code, which an exception must not cross, so whatever the logger throws is
// swallowed. Line ends are cut off because the logger adds its own, and a line of nothing else is
// dropped.
void forward_library_log(ggml_log_level level, const char* text, void*) noexcept {
  try {
    if (!text) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    static const auto logger = zc_runtime::logger("whisper");
    switch (level) {
      case GGML_LOG_LEVEL_ERROR:
        // The first error names the cause; later ones only report that loading failed.
        if (t_last_library_error.empty()) t_last_library_error.assign(line);
        logger->error("{}", line);
        break;
      case GGML_LOG_LEVEL_WARN:
        logger->warn("{}", line);
        break;
      default:
        // The library is chatty at info level (every load prints its hyper-parameters).
        logger->debug("{}", line);
        break;
    }
  } catch (...) {
  }
}

// The hooks are process-wide, one for whisper.cpp and one for ggml; call_once keeps threads that
// load models at the same time from setting them twice.
void install_log_callbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(forward_library_log, nullptr);
    ggml_log_set(forward_library_log, nullptr);
  });
}

// Replaces invalid UTF-8 sequences (a token boundary can split a character) with U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A lead byte that fits no pattern leaves len at 0, and a sequence running past the end fails
    // here before its continuation bytes are read. The mask keeps the payload of the lead byte:
    // for len 3 it is 0x7F >> 3 = 0x0F, so E2 82 AC starts with 2 and ends as 0x20AC.
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates
    // and values past 0x10FFFF are not characters either.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // One mark stands for the whole broken run: E2 82 followed by 'a' gives a single U+FFFD and
      // then the 'a'.
      out.append("\xEF\xBF\xBD");
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80) ++i;  // skip the rest of the broken sequence
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The language code to decode with, or nullopt for automatic detection.
std::optional<std::string> decode_language(const std::optional<std::string>& lang) {
  if (!lang) return std::nullopt;
  // Only the part before the first '-' or '_' counts, so "de-DE" becomes "de"; without a separator
  // the whole text is kept.
  std::string code = lang->substr(0, lang->find_first_of("-_"));
  // whisper_lang_id reads a C string and would stop at an embedded NUL.
  if (code.empty() || code.find('\0') != std::string::npos) return std::nullopt;
  const int id = whisper_lang_id(code.c_str());
  // whisper_lang_id also accepts full names ("german"); only codes count here.
  if (id < 0 || code != whisper_lang_str(id)) return std::nullopt;
  return code;
}

}  // namespace

// Owns the context and the state. The adapter and each running transcription share it, so it
// outlives an adapter that is dropped while a call is still decoding.
struct WhisperAsr::Model {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;
  std::mutex mu;  // one transcription at a time on this state

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() {
    // The state was made from the context, so it goes first. Either may be null when load() gave
    // up halfway.
    if (state) whisper_free_state(state);
    if (ctx) whisper_free(ctx);
  }
};

// "ggml-tiny-q5_1.bin" becomes "whisper:tiny-q5_1"; a name without that prefix or suffix is kept
// as it is.
std::string adapter_id_for(std::string_view file) {
  if (file.starts_with("ggml-")) file.remove_prefix(5);
  if (file.ends_with(".bin")) file.remove_suffix(4);
  return "whisper:" + std::string(file);
}

WhisperAsr::WhisperAsr(std::string id, zc_core::config::WhisperConfig config,
                       std::shared_ptr<Model> model)
    : id_(std::move(id)), config_(std::move(config)), state_(std::move(model)) {}

std::shared_ptr<WhisperAsr> WhisperAsr::load(const ModelSpec& spec,
                                             const std::filesystem::path& model_file,
                                             const zc_core::config::WhisperConfig& config) {
  install_log_callbacks();
  auto params = whisper_context_default_params();
  params.use_gpu = config.use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;

  auto model = std::make_shared<Model>();
  // The callback keeps the first error while this text is non-empty, so a leftover from an earlier
  // load on this thread would be reported as the cause.
  t_last_library_error.clear();
  model->ctx = whisper_init_from_file_with_params_no_state(model_file.c_str(), params);
  if (!model->ctx) {
    const std::string cause = t_last_library_error.empty()
                                  ? "whisper.cpp could not read " + model_file.string()
                                  : t_last_library_error;
    // Throwing the cause and wrapping it at once gives callers a fixed outer message with the
    // library's reason nested inside.
    try {
      throw zc_core::Error(cause);
    } catch (...) {
      std::throw_with_nested(zc_core::Error("Could not load local transcription model"));
    }
  }
  model->state = whisper_init_state(model->ctx);
  if (!model->state) throw zc_core::Error("Could not initialize local transcription");
  return std::make_shared<WhisperAsr>(adapter_id_for(spec.file), config, std::move(model));
}

Task<std::vector<AsrSegment>> WhisperAsr::transcribe(std::span<const float> audio,
                                                     std::optional<std::string> lang) {
  // Silence of pure zeros has nothing to decode, so it returns no segments without waiting for the
  // model.
  if (audio.empty() || zc_audio::is_all_zero(audio)) co_return std::vector<AsrSegment>{};

  const std::optional<std::string> language = decode_language(lang);
  // The span is copied but not its samples: the caller must keep the audio alive until the task
  // has finished. The model, language and settings are owned by the closure.
  auto run = [audio, language, model = state_, config = config_]() {
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = config.greedy_best_of;
    params.n_threads = config.threads;
    params.language = language ? language->c_str() : "auto";
    // The state is reused between calls, so text from an earlier audio must not serve as a prompt
    // for this one.
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_nst = config.suppress_non_speech;

    // Length at 16 kHz, rounded down: 24,008 samples give 1500 ms.
    const auto duration_ms =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(audio.size()) * 1000 / 16000);
    // Held until the segments are copied out, not only while decoding, because the results live in
    // the shared state and the next run overwrites them.
    std::lock_guard lock(model->mu);
    const int rc = whisper_full_with_state(model->ctx, model->state, params, audio.data(),
                                           static_cast<int>(audio.size()));
    if (rc != 0) {
      try {
        throw zc_core::Error("whisper_full failed with code " + std::to_string(rc));
      } catch (...) {
        std::throw_with_nested(zc_core::Error("Local transcription failed"));
      }
    }
    std::optional<std::string> detected;
    const int lang_id = whisper_full_lang_id_from_state(model->state);
    if (lang_id >= 0) {
      if (const char* code = whisper_lang_str(lang_id)) detected = code;
    }
    std::vector<AsrSegment> segments;
    const int n = whisper_full_n_segments_from_state(model->state);
    // A negative count would turn into a huge size when cast, hence the floor of 0.
    segments.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      const char* raw = whisper_full_get_segment_text_from_state(model->state, i);
      if (!raw) throw zc_core::Error("Local transcription failed");
      std::string text = trim(sanitize_utf8(raw));
      // whisper.cpp counts in steps of 10 ms and may place an end beyond the audio: in 1500 ms of
      // audio, 160 becomes 1600 and is cut to 1500.
      const auto clamp = [duration_ms](std::int64_t cs) {
        return std::clamp<std::int64_t>(cs * 10, 0, duration_ms);
      };
      const std::int64_t start = clamp(whisper_full_get_segment_t0_from_state(model->state, i));
      const std::int64_t end = clamp(whisper_full_get_segment_t1_from_state(model->state, i));
      // A segment lying wholly past the end has both bounds cut to the same value and is dropped
      // here.
      if (start >= end || text.empty()) continue;
      segments.push_back(AsrSegment{std::move(text), start, end, detected});
    }
    return segments;
  };
  co_return co_await zc_runtime::blocking(std::move(run));
}

}  // namespace zc_asr::whisper
