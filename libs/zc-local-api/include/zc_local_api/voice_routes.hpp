#pragma once
// The voice, speaker and application routes: the recordable applications, the speaker model's
// status, enrolled voices (list, rename, delete) and a recording's speakers (list, name). Thin
// handlers over the engine; naming and store work runs on the blocking pool.
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

// The body of PATCH "/v1/voices/{voice}": "name" required (or the array ["name"]).
struct VoiceName {
  std::string name;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("name", &VoiceName::name)};
  }
};

// The body of POST "/v1/sessions/{id}/speakers/{idx}": "name" optional, null or absent meaning
// no name (or the array [name]).
struct SpeakerName {
  std::optional<std::string> name;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("name", &SpeakerName::name)};
  }
};

boost::asio::awaitable<Response> apps(ApiRequest& request);
// The speaker model's status in its declared key order; never fails.
boost::asio::awaitable<Response> voice_model(ApiRequest& request);
boost::asio::awaitable<Response> voices(ApiRequest& request);
// The voice with its new name.
boost::asio::awaitable<Response> rename_voice(ApiRequest& request);
boost::asio::awaitable<Response> delete_voice(ApiRequest& request);
// 404 "no session {id}" for a recording the store does not hold.
boost::asio::awaitable<Response> session_speakers(ApiRequest& request);
// The recording's speakers after the change.
boost::asio::awaitable<Response> name_speaker(ApiRequest& request);

}  // namespace zc_local_api
