#pragma once
// The route tests' client side: requests through curl with the token, bodies from files (so
// binary bodies and exact Content-Types reach the server as given), answers read as JSON, and
// finished recordings made straight in the store.
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "zc_core/transcript.hpp"

namespace zc_local_api::testing {

class RouteTest : public ApiTest {
 protected:
  // A request with the token. A body goes as it is, with `type` as its Content-Type, or with no
  // Content-Type at all when `type` is none.
  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt,
                  const std::optional<std::string>& type = "application/json",
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-X", method, "-H", bearer_header()};
    if (body) {
      const auto file = dir_.path() / ("body-" + std::to_string(bodies_++));
      std::ofstream(file, std::ios::binary) << *body;
      args.insert(args.end(), {"--data-binary", "@" + file.string()});
      args.insert(args.end(), {"-H", type ? "Content-Type: " + *type : "Content-Type:"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
  HttpAnswer get(const std::string& path) { return call("GET", path); }

  static nlohmann::json json_of(const HttpAnswer& answer) {
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

  // A finished recording ("stopped") with these transcript lines, one second each.
  std::string finished_recording(const std::vector<std::string>& lines = {}) {
    const auto id = new_recording_row({16000, 16}, "mic");
    auto& store = *engine_->store();
    store.set_status(id, "stopped", std::nullopt);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      zc_core::TranscriptEvent e;
      e.id = id + "-e" + std::to_string(i);
      e.session_id = id;
      e.start_ms = static_cast<std::int64_t>(i) * 1000;
      e.end_ms = e.start_ms + 1000;
      e.state = "final";
      e.text = lines[i];
      e.engine = "test";
      store.insert_transcript(e, "live");
    }
    return id;
  }

  int bodies_ = 0;
};

}  // namespace zc_local_api::testing
