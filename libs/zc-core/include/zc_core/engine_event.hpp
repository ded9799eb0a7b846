/*
 * Describes each kind of news as a plain struct with a wire tag and a compile-time field list, and
 * gathers the structs in one variant. The field lists drive the record codec in codec.hpp, so no
 * struct holds writing code of its own. For an event, the variant codec writes the tag first and
 * then the active struct's fields in the order of its list. A new kind therefore needs a
 * `json_tag` that no other alternative uses, a `json_fields()` and a place in `EngineEvent`.
 */
#pragma once
// The one event type of the recording engine: the live news of a running recording, tagged by
// "type" with `session_id` first. Events are only written (compact JSON), never read back.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zc_core/json/codec.hpp"
#include "zc_core/sources.hpp"
#include "zc_core/speaker_view.hpp"
#include "zc_core/transcript.hpp"

namespace zc_core {

namespace events {

using json::field;

struct Status {
  static constexpr std::string_view json_tag = "status";
  std::string session_id;
  std::string status;
  // Written as null when absent, so the key is there in each status event, while an absent
  // `failure` drops its key altogether.
  std::optional<std::string> detail;
  // The kind of the failure a note reports ("refused_key", "timed_out", ...; see
  // zc_engine::failure_kind); left out of every other event.
  std::optional<std::string> failure = std::nullopt;
  // The order inside the tuple, not the order of the members, sets the key order of the compact
  // text. The codec evaluates this at compile time and each field keeps only a view of its name,
  // so names must be string literals.
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Status::session_id), field("status", &Status::status),
                      field("detail", &Status::detail),
                      field("failure", &Status::failure).omit_none()};
  }
};

struct Level {
  static constexpr std::string_view json_tag = "level";
  std::string session_id;
  float rms_db = 0;
  bool silent = false;
  // Key order depends on the form: the compact text gives type, session_id, rms_db, silent, while
  // the generic value form sorts them as rms_db, session_id, silent, type. A non-finite `rms_db`
  // becomes null in the value form.
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Level::session_id), field("rms_db", &Level::rms_db),
                      field("silent", &Level::silent)};
  }
};

struct Waveform {
  static constexpr std::string_view json_tag = "waveform";
  std::string session_id;
  std::vector<float> peaks;
  std::int64_t audio_ms = 0;
  static constexpr auto json_fields() {
    // `peaks` has no omit_empty(), so an empty list is still written, as [].
    return std::tuple{field("session_id", &Waveform::session_id), field("peaks", &Waveform::peaks),
                      field("audio_ms", &Waveform::audio_ms)};
  }
};

struct Transcript {
  static constexpr std::string_view json_tag = "transcript";
  std::string session_id;
  TranscriptEvent event;
  static constexpr auto json_fields() {
    // The transcript event stays nested under its own key, so its keys can't collide with "type"
    // or "session_id".
    return std::tuple{field("session_id", &Transcript::session_id),
                      field("event", &Transcript::event)};
  }
};

struct TranscriptPreview {
  static constexpr std::string_view json_tag = "transcript_preview";
  std::string session_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  static constexpr auto json_fields() {
    using T = TranscriptPreview;
    return std::tuple{field("session_id", &T::session_id), field("start_ms", &T::start_ms),
                      field("end_ms", &T::end_ms), field("text", &T::text)};
  }
};

struct TranscriptSettled {
  static constexpr std::string_view json_tag = "transcript_settled";
  std::string session_id;
  std::int64_t until_ms = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &TranscriptSettled::session_id),
                      field("until_ms", &TranscriptSettled::until_ms)};
  }
};

// The tag on the wire is "insight", not the struct's name. Renaming the struct to Insight would
// hide the type that its own member uses.
struct InsightEvent {
  static constexpr std::string_view json_tag = "insight";
  std::string session_id;
  Insight insight;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &InsightEvent::session_id),
                      field("insight", &InsightEvent::insight)};
  }
};

struct Gap {
  static constexpr std::string_view json_tag = "gap";
  std::string session_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string cause;
  static constexpr auto json_fields() {
    // With session "a", a gap from 1000 to 2500 and cause "x", the compact text is
    // {"type":"gap","session_id":"a","start_ms":1000,"end_ms":2500,"cause":"x"}.
    return std::tuple{field("session_id", &Gap::session_id), field("start_ms", &Gap::start_ms),
                      field("end_ms", &Gap::end_ms), field("cause", &Gap::cause)};
  }
};

struct Report {
  static constexpr std::string_view json_tag = "report";
  std::string session_id;
  bool is_final = false;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Report::session_id),
                      field("is_final", &Report::is_final)};
  }
};

struct Context {
  static constexpr std::string_view json_tag = "context";
  std::string session_id;
  std::int64_t revision = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Context::session_id),
                      field("revision", &Context::revision)};
  }
};

struct Backlog {
  static constexpr std::string_view json_tag = "backlog";
  std::string session_id;
  // Unsigned, so the integer codec takes its unsigned branch and large counts never turn negative.
  std::uint64_t pending_chunks = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Backlog::session_id),
                      field("pending_chunks", &Backlog::pending_chunks)};
  }
};

struct TextSource {
  static constexpr std::string_view json_tag = "text_source";
  std::string session_id;
  std::optional<CaptionSource> source;
  bool active = false;
  static constexpr auto json_fields() {
    // An absent `source` is written as null, so the key is present whether or not `active` is set.
    return std::tuple{field("session_id", &TextSource::session_id),
                      field("source", &TextSource::source), field("active", &TextSource::active)};
  }
};

struct Speakers {
  static constexpr std::string_view json_tag = "speakers";
  std::string session_id;
  std::vector<SpeakerView> speakers;
  static constexpr auto json_fields() {
    return std::tuple{field("session_id", &Speakers::session_id),
                      field("speakers", &Speakers::speakers)};
  }
};

}  // namespace events

using EngineEvent =
    std::variant<events::Status, events::Level, events::Waveform, events::Transcript,
                 events::TranscriptPreview, events::TranscriptSettled, events::InsightEvent,
                 events::Gap, events::Report, events::Context, events::Backlog,
                 events::TextSource, events::Speakers>;

// Appends the event's compact JSON text to `out`: the same text for the user interface and for
// the local API's event stream.
void serialize(const EngineEvent& event, std::string& out);
// Gives the text as a string of its own; the overload above lets a caller reuse one buffer.
std::string serialize(const EngineEvent& event);

// The recording the event belongs to.
const std::string& session_id(const EngineEvent& event);

// The value of "type" ("status", "level", ...).
std::string_view type_name(const EngineEvent& event);

}  // namespace zc_core

// Meets the TaggedVariant concept, which is what selects the variant codec for EngineEvent. It
// must be visible before the first use of that codec.
template <>
struct zc_core::json::TagKey<zc_core::EngineEvent> {
  // No alternative may have a field of this name: the compact text would carry the key twice, and
  // in the generic forms the field would overwrite the tag.
  static constexpr std::string_view key = "type";
};
