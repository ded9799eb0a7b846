#pragma once
// Local transcription models in the engine: the state of their preparation (one background task
// at a time that verifies or downloads the chosen whisper model and loads it), the status record
// the user interface polls, and the list of model files. LocalAsr is not thread-safe by itself
// (the engine keeps it behind a mutex); the records are plain values.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zc_asr/whisper_model.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_runtime/task.hpp"

namespace zc_engine::local_asr {

using Model = zc_core::config::LocalAsrModel;
// The model specifications, indexed by Model: tiny, base, small.
using ModelTable = std::array<zc_asr::whisper::ModelSpec, 3>;

// The built-in table (zc_asr::whisper::model_spec of each model).
const ModelTable& builtin_models();
inline const zc_asr::whisper::ModelSpec& spec_of(const ModelTable& table, Model model) {
  return table[static_cast<std::size_t>(model)];
}

// Where preparation stands. A task acts on it only while `generation` is the one it was started
// with, so nothing of a superseded task reaches it. Destroying the state aborts the running task.
struct LocalAsr {
  LocalAsr() = default;
  LocalAsr(const LocalAsr&) = delete;
  LocalAsr& operator=(const LocalAsr&) = delete;
  ~LocalAsr();

  std::optional<std::string> error;  // message of the last failed preparation
  std::uint64_t generation = 0;      // grows with every scheduling
  // The running preparation, from scheduling until its chosen model has finished either way.
  std::optional<zc_runtime::TaskHandle> task;
  std::uint64_t received = 0;   // bytes of the chosen model received or verified so far
  std::optional<Model> active;  // the model the router holds as its local back end
};

// One entry of the status's model list.
struct LocalModelStatus {
  Model id = Model::kBase;
  std::string label;
  std::uint64_t bytes = 0;
  bool cached = false;  // a regular file of exactly `bytes` bytes is there (digest not checked)

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = LocalModelStatus;
    return std::tuple{field("id", &T::id), field("label", &T::label), field("bytes", &T::bytes),
                      field("cached", &T::cached)};
  }
  bool operator==(const LocalModelStatus&) const = default;
};

// Every model of `table` in its order, checked against `folder`. Blocking (file status only);
// never throws for a missing or unreadable folder.
std::vector<LocalModelStatus> model_list(const ModelTable& table,
                                         const std::filesystem::path& folder);

// What the user interface shows of local transcription; its JSON keys keep this order.
struct LocalAsrStatus {
  bool online = true;
  bool enabled = false;
  bool quota_exhausted = false;
  std::optional<std::string> fallback_reason;  // "quota" or "network" while in fallback
  Model model = Model::kBase;
  std::optional<Model> active_model;
  std::vector<LocalModelStatus> models;
  std::string route;  // the router's mode
  std::string state;  // "disabled", "downloading", "loading", "ready" or "failed"
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // size of the chosen model
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = LocalAsrStatus;
    return std::tuple{field("online", &T::online),
                      field("enabled", &T::enabled),
                      field("quota_exhausted", &T::quota_exhausted),
                      field("fallback_reason", &T::fallback_reason),
                      field("model", &T::model),
                      field("active_model", &T::active_model),
                      field("models", &T::models),
                      field("route", &T::route),
                      field("state", &T::state),
                      field("received", &T::received),
                      field("total", &T::total),
                      field("error", &T::error)};
  }
  bool operator==(const LocalAsrStatus&) const = default;
};

// The status word of `state` for the settings' `enabled` and the chosen model's size.
std::string_view state_word(const LocalAsr& state, bool enabled, std::uint64_t total);

}  // namespace zc_engine::local_asr
