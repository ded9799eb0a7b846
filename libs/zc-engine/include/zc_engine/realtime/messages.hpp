#pragma once
// The messages the voice-assistant relay sends to the realtime speech-model service, and the
// reading and costing of the token usage it reports. Pure functions, safe from any thread.
// Every object is a generic JSON value, so keys come out in ascending order at every level.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/transcript.hpp"

namespace zc_engine::realtime {

// The fixed part of the relay's instructions; the recording's preset JSON follows it.
extern const std::string_view kInstructions;
// Asked when a question is blank.
extern const std::string_view kDefaultQuestion;

// "session.update": audio in and out as 24 kHz PCM, server turn detection that neither answers
// nor interrupts by itself, spoken answers, the instructions with the preset's compact JSON.
nlohmann::json session_update(const zc_core::config::LiveSummary& preset);
// "conversation.item.create" with one user text.
nlohmann::json text_item(std::string_view text);
// A text item carrying one transcript segment as evidence from source `label` ("A" or "B").
nlohmann::json context_item(std::string_view label, const zc_core::TranscriptEvent& event);
// "input_audio_buffer.append" with the base64 of 16-bit PCM.
nlohmann::json audio_append(std::string base64);
// "response.create" with a bounded answer.
nlohmann::json response_create();
// The compact JSON text of one WebSocket text frame (ill-formed UTF-8 written as U+FFFD).
std::string message(const nlohmann::json& value);

// Token counts of a finished response; a missing, negative or non-integer count reads as 0.
struct Usage {
  double input = 0, output = 0, input_audio = 0, output_audio = 0;
  static Usage read(const nlohmann::json& usage);
  // USD: 0.6 / 2.4 per million text tokens in / out, 10 / 20 per million audio tokens in / out.
  double cost() const;
  double quantity() const { return input + output; }
};

}  // namespace zc_engine::realtime
