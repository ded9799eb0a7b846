#pragma once
// How a recording is started and fed: its capture source, a tab's caption source, the archive
// format it asks for and its summary mode. Plain values; copy and share freely.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_core {

// A browser tab streamed in by the extension; every field may be absent.
struct ChromiumTab {
  static constexpr std::string_view json_tag = "chromium_tab";
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> browser;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("tab_id", &ChromiumTab::tab_id), field("url", &ChromiumTab::url),
                      field("title", &ChromiumTab::title),
                      field("browser", &ChromiumTab::browser).dflt()};
  }
  bool operator==(const ChromiumTab&) const = default;
};

// The audio of one running application, by the id the capture layer lists it under.
struct MacApp {
  static constexpr std::string_view json_tag = "mac_app";
  std::string app_id;
  static constexpr auto json_fields() { return std::tuple{json::field("app_id", &MacApp::app_id)}; }
  bool operator==(const MacApp&) const = default;
};

// A microphone; an absent device is resolved by the capture layer.
struct Mic {
  static constexpr std::string_view json_tag = "mic";
  std::optional<std::string> device;
  static constexpr auto json_fields() { return std::tuple{json::field("device", &Mic::device)}; }
  bool operator==(const Mic&) const = default;
};

// What a new recording captures, tagged by "kind". Read from request bodies, never written.
using SourceSpec = std::variant<ChromiumTab, MacApp, Mic>;

// The caption track of a browser tab whose text a recording uses.
struct CaptionSource {
  std::string platform;
  std::string kind;
  std::optional<std::string> lang;
  std::vector<std::string> languages;

  // "caption:{platform}:{kind}:{lang}", with "und" for an absent language; nothing is escaped.
  std::string engine_id() const;

  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("platform", &CaptionSource::platform),
                      field("kind", &CaptionSource::kind), field("lang", &CaptionSource::lang),
                      field("languages", &CaptionSource::languages).dflt()};
  }
  bool operator==(const CaptionSource&) const = default;
};

// The sample rate and bit depth asked for a recording's audio archive.
struct RecordingFormat {
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;

  // Throws zc_core::Error "Unsupported recording sample rate" (checked first) or
  // "Unsupported recording bit depth".
  void validate() const;

  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("sample_rate", &RecordingFormat::sample_rate),
                      field("bits_per_sample", &RecordingFormat::bits_per_sample)};
  }
  bool operator==(const RecordingFormat&) const = default;
};

enum class SummaryMode { kOff, kLive, kAfter };

// "off", "live" or "after".
std::string_view to_string(SummaryMode mode);

}  // namespace zc_core

template <>
struct zc_core::json::TagKey<zc_core::SourceSpec> {
  static constexpr std::string_view key = "kind";
};

template <>
struct zc_core::json::EnumNames<zc_core::SummaryMode> {
  static constexpr std::array<std::pair<zc_core::SummaryMode, std::string_view>, 3> names{{
      {zc_core::SummaryMode::kOff, "off"},
      {zc_core::SummaryMode::kLive, "live"},
      {zc_core::SummaryMode::kAfter, "after"},
  }};
};
