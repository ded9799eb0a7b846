#pragma once
// Writes a tiny multilingual whisper model in whisper.cpp's ggml file format (magic, hyper-
// parameters, mel filters, vocabulary, every tensor; F16 matrices as in converted models) so that
// whisper_init and whisper_full really run in tests and benchmarks without a downloaded model.
//
// The weights are chosen, not trained: attention outputs are zero, so the decoder is a function
// of the current input token alone. Its feed-forward layer maps each token of one fixed chain to
// the next one, and the final layer norm hides the input code from the tied output projection:
//   <|startoftranscript|> -> <|en|>            (what automatic language detection picks)
//   <|transcribe|> -> <|0.00|> -> " Hello" -> <|1.00|> -> <|endoftext|>
// so any chunk of speech decodes as one segment " Hello" from 0 to 1 s in the detected or given
// language (a single closing timestamp ends the window, as in real models after the last word).
#include <filesystem>

namespace zc_test {

struct TinyWhisperModel {
  // Multilingual vocabulary size (99 languages), as whisper.cpp derives its special tokens.
  static constexpr int kVocab = 51865;
  static constexpr int kAudioCtx = 1500;
  static constexpr int kState = 32;
  static constexpr int kHeads = 2;
  static constexpr int kTextCtx = 448;
  static constexpr int kMels = 80;
  static constexpr int kEot = 50257;
  static constexpr int kSot = 50258;
  static constexpr int kLangEn = kSot + 1;
  static constexpr int kTranscribe = 50359;
  static constexpr int kTimestamp0 = 50364;          // <|0.00|>
  static constexpr int kTimestamp1s = kTimestamp0 + 50;  // <|1.00|>
  static constexpr int kHello = 1;                   // " Hello"
  static constexpr const char* kHelloText = "Hello";
};

// Writes the model to `path` (about 3.7 MB). Throws std::runtime_error when it cannot.
void write_tiny_whisper_model(const std::filesystem::path& path);

}  // namespace zc_test
