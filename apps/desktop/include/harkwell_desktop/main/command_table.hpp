#pragma once
// The one table of the user interface's IPC commands: each command's name, its argument keys with
// their types in decoding order, how it runs and whether it answers with raw bytes. Immutable,
// built at compile time; safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace harkwell_desktop::main {

// How an argument's JSON value is decoded.
enum class ArgType : std::uint8_t {
  text,           // string
  flag,           // true or false
  i64,            // integer, signed 64-bit
  u32,            // integer, unsigned 32-bit
  bytes,          // array of integers 0-255
  text_list,      // array of strings
  json,           // any value, decoded later by the body
  channel,        // a page channel id, opened through Shared::open_channel
  format,         // zc_core::RecordingFormat
  local_model,    // zc_core::config::LocalAsrModel
  live_summary,   // zc_core::config::LiveSummary
  bridge_routes,  // list of zc_core::config::BridgeRoute
  ai_input,       // harkwell_desktop::AiInput
  llm_input,      // harkwell_desktop::LlmInput
  text_part,      // harkwell_desktop::recording_files::TextPart
};

// sync: decoded and run on the UI thread; async: a task on the runtime; async_blocking: a task
// whose heavy work goes to the blocking pool.
enum class Kind : std::uint8_t { sync, async, async_blocking };

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::text;
  bool optional = false;
};

inline constexpr std::size_t kMaxArgs = 7;

struct CommandSpec {
  std::string_view name;
  Kind kind = Kind::sync;
  bool binary = false;  // answers application/octet-stream bytes (a PNG or WAV image)
  std::array<ArgSpec, kMaxArgs> arg_list{};
  std::uint8_t arg_count = 0;

  std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
};

inline constexpr std::size_t kCommandCount = 117;

// Every command, grouped as the user interface's features are.
std::span<const CommandSpec, kCommandCount> command_table();

// The row named exactly `name` (case-sensitive, whole bytes), or null. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// The row's position in command_table().
inline std::size_t index_of(const CommandSpec& spec) {
  return static_cast<std::size_t>(&spec - command_table().data());
}

}  // namespace harkwell_desktop::main
