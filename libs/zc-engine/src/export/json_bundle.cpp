// The JSON bundle: everything the store holds about a recording, with media times and links.
#include <nlohmann/json.hpp>

#include "render.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_store/store.hpp"

namespace zc_engine::exports {

namespace {

// Builds one JSON object from two sources: gaps, insights, markers and the report are read from
// the store here, while the session row, speakers and transcript arrive already loaded in the
// input. Insight evidence and markers carry recording times, which need a store lookup to become
// media times; transcript events bring their own. Both paths end in video_link, and a missing link
// is written as null, not left out. An exception from any store read other than that lookup leaves
// render_json.
nlohmann::json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Sets "media_ms" and "link" for a recording time; a failed lookup only gives null.
void add_media_time(nlohmann::json& object, zc_store::Store& store, const ExportInput& in,
                    std::int64_t at_ms) {
  std::optional<std::int64_t> media;
  try {
    media = store.media_time_at(in.row.id, at_ms);
  } catch (const std::exception&) {
  }
  object["media_ms"] = media ? nlohmann::json(*media) : nlohmann::json(nullptr);
  // The 0 is only a filler: with has_media_time false, video_link returns none before it looks at
  // the time.
  object["link"] = or_null(video_link(in.row.video_key, media.has_value(), media.value_or(0)));
}

}  // namespace

std::string render_json(zc_store::Store& store, const ExportInput& in) {
  nlohmann::json doc = nlohmann::json::object();

  // The reference stays valid while later keys are added, because nlohmann::json keeps object
  // members in a std::map.
  auto& gaps = doc["gaps"] = nlohmann::json::array();
  for (const auto& gap : store.gaps(in.row.id)) gaps.push_back(zc_core::json::to_value(gap));

  auto& insights = doc["insights"] = nlohmann::json::array();
  for (const auto& insight : store.latest_insights(in.row.id, false)) {
    auto value = insight.to_value();
    auto& evidence = value["evidence"];
    // The JSON evidence and the struct's evidence are walked by the same index, so both sizes
    // bound the loop. If to_value gave no "evidence", the lookup above has inserted null, whose
    // size is 0.
    for (std::size_t i = 0; i < insight.evidence.size() && i < evidence.size(); ++i) {
      add_media_time(evidence[i], store, in, insight.evidence[i].start_ms);
    }
    insights.push_back(std::move(value));
  }

  auto& markers = doc["markers"] = nlohmann::json::array();
  for (const auto& marker : store.markers(in.row.id)) {
    nlohmann::json value = {{"at_ms", marker.at_ms}, {"id", marker.id}, {"label", or_null(marker.label)}};
    add_media_time(value, store, in, marker.at_ms);
    markers.push_back(std::move(value));
  }

  const auto report = store.report(in.row.id);
  doc["report"] = report ? zc_core::json::to_value(*report) : nlohmann::json(nullptr);
  doc["session"] = zc_core::json::to_value(in.row);

  auto& speakers = doc["speakers"] = nlohmann::json::array();
  for (const auto& speaker : in.speakers) speakers.push_back(speaker.to_value());

  auto& transcript = doc["transcript"] = nlohmann::json::array();
  for (const auto& event : in.transcript) {
    auto value = event.to_value();
    // Link times are whole seconds: a media start of 90500 ms links to second 90.
    value["link"] = or_null(event.media_start_ms
                                ? video_link(in.row.video_key, true, *event.media_start_ms)
                                : std::nullopt);
    if (const auto* label = in.label_of(event)) value["speaker_name"] = *label;
    transcript.push_back(std::move(value));
  }

  doc["video"] = {{"url", or_null(in.row.url)}, {"video_key", or_null(in.row.video_key)}};
  // The generic object iterates its keys in ascending order; the ordered copy keeps that order.
  return zc_core::json::dump_pretty(nlohmann::ordered_json(doc));
}

}  // namespace zc_engine::exports
