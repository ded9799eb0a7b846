#pragma once
// Speaker-model updates: the manifest of one offered or applied model (VoiceModelUpdate) with its
// JSON form and its validation, the rule for addresses a model may come from, the model's place
// in the update cache, and the slot that holds the update waiting to be applied. Plain values and
// free functions safe from any thread; PendingUpdate is safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_engine::speakers::updates {

// The engine's own version, which an update's minimum_app_version must not exceed.
inline constexpr std::string_view kEngineVersion = "0.1.0";
// The id of the built-in default model; an update never takes it.
inline constexpr std::string_view kDefaultModelId = "campplus-zh-en-advanced";
// Largest model file an update may describe (64 MiB).
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxMirrors = 4;

struct VoiceModelUpdate {
  std::string id;                    // model id the model is loaded under
  std::uint64_t version = 0;         // larger is newer
  std::uint64_t bytes = 0;           // exact size of the model file
  std::vector<std::string> mirrors;  // download addresses in the order they are tried
  std::string sha256;                // 64 lower-case hexadecimal digits of the model file
  std::string minimum_app_version;   // semantic version the engine must reach

  // Throws zc_core::Error with the message of the first rule that fails: "Invalid voice model
  // ID", "Invalid voice model size", "Invalid voice model checksum", "Invalid voice model
  // mirrors", the version parser's message, "Voice model requires a newer Harkwell version".
  void validate() const;

  // "<data folder>/models/voice/<sha256>.onnx".
  std::filesystem::path cache_path(const std::filesystem::path& data_dir) const;
  // A fresh temporary path beside the cache path: "<sha256>.<new id>.part".
  std::filesystem::path temp_path(const std::filesystem::path& data_dir) const;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceModelUpdate;
    return std::tuple{
        field("id", &T::id),         field("version", &T::version),
        field("bytes", &T::bytes),   field("mirrors", &T::mirrors),
        field("sha256", &T::sha256), field("minimum_app_version", &T::minimum_app_version)};
  }
  bool operator==(const VoiceModelUpdate&) const = default;
};

// Reads a manifest: one JSON object with all six keys, each at most once (other keys are
// ignored), non-negative integers that fit 64 bits, and nothing but white space after it. Does not
// validate. Throws zc_core::json::ReadError.
VoiceModelUpdate read_manifest(std::string_view text);
// The compact JSON text, keys in declaration order: the form the store keeps.
std::string write_manifest(const VoiceModelUpdate& update);

// Whether a model may be fetched from `url`: an absolute https:// address, or http:// to exactly
// 127.0.0.1, localhost or [::1] (any port); never one carrying a user name or a password.
bool trusted_url(std::string_view url);

// The update downloaded or staged and not yet applied. In memory only; the lock is held just to
// copy or replace the value.
class PendingUpdate {
 public:
  std::optional<VoiceModelUpdate> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<VoiceModelUpdate> update) {
    std::lock_guard lock(mu_);
    value_ = std::move(update);
  }

 private:
  mutable std::mutex mu_;
  std::optional<VoiceModelUpdate> value_;
};

}  // namespace zc_engine::speakers::updates
