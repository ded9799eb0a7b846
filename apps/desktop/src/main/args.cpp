// Argument decoding: one parse of the body into a generic value, then each key of the row in
// table order through the JSON reader of its type, so the page sees the reader's own words.
// Two quick paths keep the common cases cheap without changing a value or a message: flat bodies
// are read by a scan (anything it cannot vouch for goes the full way), and a byte array is read
// straight from the text instead of as one JSON value per byte.
#include "harkwell_desktop/main/args.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_array.hpp"
#include "flat_object.hpp"
#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/settings/ai_settings.hpp"
#include "zc_core/config/bridge.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/sources.hpp"

namespace harkwell_desktop::main {

namespace {

namespace json = zc_core::json;

[[noreturn]] void invalid_body(const CommandSpec& spec, const std::string& detail) {
  throw zc_core::Error("invalid args for command `" + std::string(spec.name) + "`: " + detail);
}

// The body as a value; a byte array argument, when it is plain, is read beside the parse and left
// out of it (its member reads as [] in the value).
json::Value parse_body(const CommandSpec& spec, std::string_view body,
                       std::optional<ByteArray>& fast_bytes, std::size_t& fast_position) {
  const auto args = spec.args();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != ArgType::bytes) continue;
    fast_bytes = find_byte_array(body, args[i].key);
    fast_position = i;
    break;
  }
  try {
    if (!fast_bytes) return json::parse(body, json::RepeatedKeys::kLastWins);
    std::string rest;
    rest.reserve(body.size() - (fast_bytes->end - fast_bytes->begin) + 2);
    rest.append(body.substr(0, fast_bytes->begin))
        .append("[]")
        .append(body.substr(fast_bytes->end));
    try {
      return json::parse(rest, json::RepeatedKeys::kLastWins);
    } catch (const json::ReadError&) {
      // Positions in `rest` are not the page's: let the reader find the fault in the body itself.
      fast_bytes.reset();
      return json::parse(body, json::RepeatedKeys::kLastWins);
    }
  } catch (const json::ReadError& e) {
    invalid_body(spec, err(e));
  }
}

std::any decode_value(const ArgSpec& arg, json::Value& v, const Shared& shared) {
  switch (arg.type) {
    case ArgType::text: {
      std::string out;
      json::Codec<std::string>::read(v, json::kRoot, out);
      return out;
    }
    case ArgType::flag:
      return json::from_value<bool>(v);
    case ArgType::i64:
      return json::from_value<std::int64_t>(v);
    case ArgType::u32:
      return json::from_value<std::uint32_t>(v);
    case ArgType::bytes:
      return json::from_value<std::vector<std::uint8_t>>(v);
    case ArgType::text_list:
      return json::from_value<std::vector<std::string>>(v);
    case ArgType::json:
      return json::Value(std::move(v));
    case ArgType::channel: {
      const auto id = json::from_value<std::uint64_t>(v);
      std::shared_ptr<Channel> channel = shared.open_channel ? shared.open_channel(id) : nullptr;
      if (!channel) throw zc_core::Error("no open channel with this id");
      return channel;
    }
    case ArgType::format:
      return json::from_value<zc_core::RecordingFormat>(v);
    case ArgType::local_model:
      return json::from_value<zc_core::config::LocalAsrModel>(v);
    case ArgType::live_summary:
      return json::from_value<zc_core::config::LiveSummary>(v);
    case ArgType::bridge_routes:
      return json::from_value<std::vector<zc_core::config::BridgeRoute>>(v);
    case ArgType::ai_input:
      return json::from_value<AiInput>(v);
    case ArgType::llm_input:
      return json::from_value<LlmInput>(v);
    case ArgType::text_part:
      return recording_files::text_part_from_json(nlohmann::json(v));
  }
  throw zc_core::Error("unknown argument type");
}

template <class Int>
std::optional<Int> flat_integer(std::string_view text) {
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The arguments of a body that scan_flat_object vouches for, read without the full JSON reader.
// None whenever anything fails or falls outside the quick forms: decode_args then reads the body
// again in full, which gives the same values and the reader's own messages.
std::optional<Args> decode_quick(const CommandSpec& spec, std::string_view body,
                                 const Shared& shared) {
  const auto object = scan_flat_object(body);
  if (!object) return std::nullopt;
  Args args(spec);
  const auto keys = spec.args();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ArgSpec& arg = keys[i];
    const auto value = object->find(arg.key);
    if (!value || *value == "null") {
      if (arg.optional) continue;
      return std::nullopt;
    }
    switch (arg.type) {
      case ArgType::text: {
        auto text = flat_string(*value);
        if (!text) return std::nullopt;
        args.set(i, std::move(*text));
        break;
      }
      case ArgType::flag:
        if (*value != "true" && *value != "false") return std::nullopt;
        args.set(i, *value == "true");
        break;
      case ArgType::i64: {
        const auto n = flat_integer<std::int64_t>(*value);
        if (!n) return std::nullopt;
        args.set(i, *n);
        break;
      }
      case ArgType::u32: {
        const auto n = flat_integer<std::uint32_t>(*value);
        if (!n) return std::nullopt;
        args.set(i, *n);
        break;
      }
      default:
        try {
          json::Value v = json::parse(*value, json::RepeatedKeys::kLastWins);
          args.set(i, decode_value(arg, v, shared));
        } catch (const std::exception&) {
          return std::nullopt;
        }
    }
  }
  return args;
}

// Channels are opened and byte arrays may be megabytes: those bodies take the full path alone.
bool quick_candidate(const CommandSpec& spec) {
  for (const ArgSpec& arg : spec.args())
    if (arg.type == ArgType::bytes || arg.type == ArgType::channel) return false;
  return true;
}

}  // namespace

Args decode_args(const CommandSpec& spec, std::string_view body, const Shared& shared) {
  if (body.size() > kMaxBodyBytes)
    invalid_body(spec, "the arguments are larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  if (quick_candidate(spec)) {
    if (auto args = decode_quick(spec, body, shared)) return std::move(*args);
  }
  std::optional<ByteArray> fast_bytes;
  std::size_t fast_position = 0;
  json::Value root = parse_body(spec, body, fast_bytes, fast_position);
  if (!root.is_object()) invalid_body(spec, json::invalid_type(root, "a map"));

  Args args(spec);
  const auto keys = spec.args();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ArgSpec& arg = keys[i];
    auto member = root.begin();
    while (member != root.end() && member.key() != arg.key) ++member;
    const bool absent = member == root.end();
    if (absent || (arg.optional && member->is_null())) {
      if (arg.optional) continue;
      throw zc_core::Error("command " + std::string(spec.name) + " missing required key " +
                           std::string(arg.key));
    }
    if (fast_bytes && i == fast_position) {
      args.set(i, std::move(fast_bytes->data));
      continue;
    }
    try {
      args.set(i, decode_value(arg, *member, shared));
    } catch (const std::exception& e) {
      throw zc_core::Error("invalid args `" + std::string(arg.key) + "` for command `" +
                           std::string(spec.name) + "`: " + err(e));
    }
  }
  return args;
}

}  // namespace harkwell_desktop::main
