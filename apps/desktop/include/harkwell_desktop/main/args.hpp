#pragma once
// The decoded arguments of one invocation, and their decoding from the page's JSON text by the
// command table's key column. An Args belongs to one invocation; it is moved into an async
// command's task and never shared between threads.
#include <any>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "harkwell_desktop/main/command_table.hpp"

namespace harkwell_desktop::main {

struct Shared;

// Bodies larger than this are refused before they are read.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

// Values by key, as the table types them: text std::string, flag bool, i64 std::int64_t,
// u32 std::uint32_t, bytes std::vector<std::uint8_t>, text_list std::vector<std::string>,
// json zc_core::json::Value, channel std::shared_ptr<Channel>, format zc_core::RecordingFormat,
// local_model zc_core::config::LocalAsrModel, live_summary zc_core::config::LiveSummary,
// bridge_routes std::vector<zc_core::config::BridgeRoute>, ai_input AiInput, llm_input LlmInput,
// text_part recording_files::TextPart. An optional key without a value holds nothing.
class Args {
 public:
  explicit Args(const CommandSpec& spec) : spec_(&spec) {}

  const CommandSpec& spec() const { return *spec_; }

  // The value of a required key (or of an optional one known to be there). Asking for a key the
  // row does not have, or with the wrong type, is a programming error (std::logic_error).
  template <class T>
  T& get(std::string_view key) {
    std::any& slot = values_[position(key)];
    T* value = std::any_cast<T>(&slot);
    if (!value) throw std::logic_error("argument " + std::string(key) + " has no such value");
    return *value;
  }
  // Moves the value out (async bodies hand their arguments on).
  template <class T>
  T take(std::string_view key) {
    return std::move(get<T>(key));
  }
  // The value of an optional key, moved out, or none.
  template <class T>
  std::optional<T> opt(std::string_view key) {
    std::any& slot = values_[position(key)];
    if (!slot.has_value()) return std::nullopt;
    return std::move(get<T>(key));
  }

  void set(std::size_t position, std::any value) { values_[position] = std::move(value); }

 private:
  std::size_t position(std::string_view key) const {
    const auto args = spec_->args();
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i].key == key) return i;
    throw std::logic_error("command " + std::string(spec_->name) + " has no key " +
                           std::string(key));
  }

  const CommandSpec* spec_;
  std::array<std::any, kMaxArgs> values_{};
};

// Decodes `body` (one JSON object) for `spec`'s keys in table order; "channel" values are opened
// through shared.open_channel. Throws zc_core::Error with the message the page sees:
// "command {name} missing required key {key}", "invalid args `{key}` for command `{name}`:
// {detail}", or "invalid args for command `{name}`: {detail}" for a body that is not one JSON
// object or is larger than kMaxBodyBytes. Keys the row does not have are ignored.
Args decode_args(const CommandSpec& spec, std::string_view body, const Shared& shared);

}  // namespace harkwell_desktop::main
