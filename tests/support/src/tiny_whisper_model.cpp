// The generated whisper model of the tests and benchmarks (see the header).
#include "zc_test/tiny_whisper_model.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zc_test {
namespace {

class GgmlWriter {
 public:
  explicit GgmlWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void f32s(const std::vector<float>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()),
               static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  // One tensor record: dims, name length, type (0 F32, 1 F16), extents (fastest first), name,
  // data. Weight matrices are F16 in an F16 model; vectors and embeddings of positions stay F32.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, const std::vector<float>& data) {
    std::size_t n = 1;
    for (auto e : ne) n *= static_cast<std::size_t>(e);
    if (n != data.size()) throw std::logic_error("tensor size mismatch: " + name);
    const bool f16 = ne.size() >= 2 && name.find("positional_embedding") == std::string::npos &&
                     name.find("bias") == std::string::npos;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (auto e : ne) i32(e);
    bytes(name);
    if (!f16) {
      f32s(data);
      return;
    }
    std::vector<std::uint16_t> halves(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) halves[i] = to_half(data[i]);
    out_.write(reinterpret_cast<const char*>(halves.data()),
               static_cast<std::streamsize>(halves.size() * sizeof(std::uint16_t)));
  }
  // IEEE half precision, rounded to nearest; magnitudes below the normal range become zero.
  static std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = x & 0x7FFFFF;
    if (exponent <= 0) return sign;
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
    std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000) ++half;  // round half up; a carry into the exponent is still right
    return static_cast<std::uint16_t>(sign | half);
  }
  void close() {
    out_.close();
    if (!out_) throw std::runtime_error("cannot finish the model file");
  }

 private:
  std::ofstream out_;
};

// Small deterministic values for weights whose exact value does not matter.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float scale = 0.05f) {
  std::vector<float> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& f : v) {
    x = x * 1664525u + 1013904223u;
    f = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 2 * scale;
  }
  return v;
}

std::vector<float> filled(std::size_t n, float value) { return std::vector<float>(n, value); }

}  // namespace

void write_tiny_whisper_model(const std::filesystem::path& path) {
  using M = TinyWhisperModel;
      constexpr int n = M::kState;
  const auto un = static_cast<std::size_t>(n);
  GgmlWriter w(path);

  w.i32(0x67676d6c);  // "ggml"
  for (int v : {M::kVocab, M::kAudioCtx, n, M::kHeads, 1, M::kTextCtx, n, M::kHeads, 1, M::kMels,
                1 /* F16 */})
    w.i32(v);

  // Mel filter bank: 80 x 201 (n_fft / 2 + 1); any positive values give a finite spectrogram.
  w.i32(M::kMels);
  w.i32(201);
  w.f32s(filled(static_cast<std::size_t>(M::kMels) * 201, 0.01f));

  // Vocabulary: the blank (which whisper.cpp must find) and the one word; the library names the
  // rest, special tokens included.
  const std::vector<std::string> words = {" ", " Hello"};
  w.i32(static_cast<std::int32_t>(words.size()));
  for (const auto& word : words) {
    w.i32(static_cast<std::int32_t>(word.size()));
    w.bytes(word);
  }

  // Encoder: arbitrary small weights (the decoder ignores its output).
  std::uint32_t seed = 1;
  w.tensor("encoder.positional_embedding", {n, M::kAudioCtx},
           noise(un * M::kAudioCtx, seed++));
  w.tensor("encoder.conv1.weight", {3, M::kMels, n}, noise(3u * M::kMels * un, seed++));
  w.tensor("encoder.conv1.bias", {1, n}, noise(un, seed++));
  w.tensor("encoder.conv2.weight", {3, n, n}, noise(3u * un * un, seed++));
  w.tensor("encoder.conv2.bias", {1, n}, noise(un, seed++));
  w.tensor("encoder.ln_post.weight", {n}, filled(un, 1.0f));
  w.tensor("encoder.ln_post.bias", {n}, filled(un, 0.0f));
  const std::string e = "encoder.blocks.0.";
  w.tensor(e + "mlp_ln.weight", {n}, filled(un, 1.0f));
  w.tensor(e + "mlp_ln.bias", {n}, filled(un, 0.0f));
  w.tensor(e + "mlp.0.weight", {n, 4 * n}, noise(4 * un * un, seed++));
  w.tensor(e + "mlp.0.bias", {4 * n}, filled(4 * un, 0.0f));
  w.tensor(e + "mlp.2.weight", {4 * n, n}, noise(4 * un * un, seed++));
  w.tensor(e + "mlp.2.bias", {n}, filled(un, 0.0f));
  w.tensor(e + "attn_ln.weight", {n}, filled(un, 1.0f));
  w.tensor(e + "attn_ln.bias", {n}, filled(un, 0.0f));
  w.tensor(e + "attn.query.weight", {n, n}, noise(un * un, seed++));
  w.tensor(e + "attn.query.bias", {n}, filled(un, 0.0f));
  w.tensor(e + "attn.key.weight", {n, n}, noise(un * un, seed++));
  w.tensor(e + "attn.value.weight", {n, n}, noise(un * un, seed++));
  w.tensor(e + "attn.value.bias", {n}, filled(un, 0.0f));
  w.tensor(e + "attn.out.weight", {n, n}, noise(un * un, seed++));
  w.tensor(e + "attn.out.bias", {n}, filled(un, 0.0f));

  // Decoder. Dimensions 0-15 carry a token's input code, 16-31 its output code.
  struct Link {
    int from, to;
  };
  const std::array<Link, 5> chain = {{{M::kSot, M::kLangEn},
                                      {M::kTranscribe, M::kTimestamp0},
                                      {M::kTimestamp0, M::kHello},
                                      {M::kHello, M::kTimestamp1s},
                                      {M::kTimestamp1s, M::kEot}}};
  constexpr float kInput = 4.0f, kOutput = 4.0f, kMap = 20.0f;
  std::vector<float> embedding(un * M::kVocab, 0.0f);  // row t: token t's n values
  std::vector<float> mlp0(4 * un * un, 0.0f);          // row j (hidden unit): n inputs
  std::vector<float> mlp2(un * 4 * un, 0.0f);          // row d (output dim): 4n hidden units
  for (std::size_t s = 0; s < chain.size(); ++s) {
    const auto from = static_cast<std::size_t>(chain[s].from);
    const auto to = static_cast<std::size_t>(chain[s].to);
    embedding[from * un + s] = kInput;         // input code s
    embedding[to * un + 16 + s] = kOutput;     // output code: answers state s
    mlp0[s * un + s] = 1.0f;                   // hidden unit s fires on input code s
    mlp2[(16 + s) * 4 * un + s] = kMap;        // and writes the output code of its successor
  }
  std::vector<float> final_ln(un, 0.0f);
  for (int d = 16; d < n; ++d) final_ln[static_cast<std::size_t>(d)] = 1.0f;

  w.tensor("decoder.positional_embedding", {n, M::kTextCtx}, filled(un * M::kTextCtx, 0.0f));
  w.tensor("decoder.token_embedding.weight", {n, M::kVocab}, embedding);
  w.tensor("decoder.ln.weight", {n}, final_ln);
  w.tensor("decoder.ln.bias", {n}, filled(un, 0.0f));
  const std::string d = "decoder.blocks.0.";
  w.tensor(d + "mlp_ln.weight", {n}, filled(un, 1.0f));
  w.tensor(d + "mlp_ln.bias", {n}, filled(un, 0.0f));
  w.tensor(d + "mlp.0.weight", {n, 4 * n}, mlp0);
  w.tensor(d + "mlp.0.bias", {4 * n}, filled(4 * un, 0.0f));
  w.tensor(d + "mlp.2.weight", {4 * n, n}, mlp2);
  w.tensor(d + "mlp.2.bias", {n}, filled(un, 0.0f));
  for (const std::string attn : {"attn", "cross_attn"}) {
    w.tensor(d + attn + "_ln.weight", {n}, filled(un, 1.0f));
    w.tensor(d + attn + "_ln.bias", {n}, filled(un, 0.0f));
    w.tensor(d + attn + ".query.weight", {n, n}, filled(un * un, 0.0f));
    w.tensor(d + attn + ".query.bias", {n}, filled(un, 0.0f));
    w.tensor(d + attn + ".key.weight", {n, n}, filled(un * un, 0.0f));
    w.tensor(d + attn + ".value.weight", {n, n}, filled(un * un, 0.0f));
    w.tensor(d + attn + ".value.bias", {n}, filled(un, 0.0f));
    w.tensor(d + attn + ".out.weight", {n, n}, filled(un * un, 0.0f));
    w.tensor(d + attn + ".out.bias", {n}, filled(un, 0.0f));
  }
  w.close();
}

}  // namespace zc_test
