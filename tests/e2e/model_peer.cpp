/*
 * Answers chat completions with JSON built from the segments in the request's last message. The
 * handler tells a live round from a final report by the keys it finds there, counts it and wraps
 * the answer as an assistant message. The handler and the count readers share one mutex.
 */
#include "model_peer.hpp"

#include <nlohmann/json.hpp>

namespace zc_e2e {

namespace {

using nlohmann::json;

// One point per new segment (at most five, as the round allows), each citing its segment.
json round_answer(const json& asked) {
  json ops = json::array();
  for (const auto& segment : asked["new_segments"]) {
    // Seven new segments give five points; the last two get none.
    if (ops.size() == 5) break;
    const std::string id = segment.value("id", "");
    // The key follows from the segment id, so a segment sent again, say s1, yields p-s1 again.
    ops.push_back({{"op", "upsert"},
                   {"key", "p-" + id},
                   {"type", "key_point"},
                   {"text", "Said: " + segment.value("text", "")},
                   {"evidence", json::array({id})}});
  }
  return {{"ops", std::move(ops)}};
}

// A report with one bullet per segment, each citing it.
json report_answer(const json& asked) {
  json bullets = json::array();
  for (const auto& segment : asked["segments"])
    bullets.push_back({{"text", segment.value("text", "")},
                       {"evidence", json::array({segment.value("id", "")})}});
  return {{"title", "Review planning"},
          {"summary", "Two people plan the review."},
          {"sections", json::array({{{"heading", "Discussion"}, {"bullets", std::move(bullets)}}})}};
}

zc_test::Reply chat_reply(const json& content) {
  // Message content is a string, so the answer is serialized once by itself and again within the
  // body. The fixed usage lets the test compute the cost of each call.
  const json body{
      {"choices",
       json::array({{{"message", {{"role", "assistant"}, {"content", content.dump()}}},
                     {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}};
  return zc_test::Reply::json(200, body.dump());
}

}  // namespace

ModelPeer::ModelPeer() {
  server_.on("POST", "/v1/chat/completions", [this](const zc_test::RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("messages") || body["messages"].empty())
      return zc_test::Reply::json(400, R"({"error":{"message":"malformed request"}})");
    // Content that is not JSON parses to a discarded value, fails both object checks and gets the
    // empty object.
    const json asked = json::parse(body["messages"].back().value("content", ""), nullptr, false);
    // Counting comes before the reply is returned, so a caller holding its answer finds it
    // counted.
    std::lock_guard lock(counts_.mu);
    if (asked.is_object() && asked.contains("new_segments")) {
      ++counts_.rounds;
      return chat_reply(round_answer(asked));
    }
    if (asked.is_object() && asked.contains("segments") && asked.contains("title")) {
      ++counts_.reports;
      return chat_reply(report_answer(asked));
    }
    return chat_reply(json::object());
  });
  server_.start();
}

// The handler captures this, so the server stops before the members go.
ModelPeer::~ModelPeer() { server_.stop(); }

std::size_t ModelPeer::rounds() const {
  std::lock_guard lock(counts_.mu);
  return counts_.rounds;
}

std::size_t ModelPeer::reports() const {
  std::lock_guard lock(counts_.mu);
  return counts_.reports;
}

}  // namespace zc_e2e
