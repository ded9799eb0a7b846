#pragma once
// AccountError: the one failure of every account operation, a fixed snake_case code and the
// backend's request id when its answer carried one. The user interface receives its JSON form as
// the rejected result of an account command. Immutable; safe to share between threads.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/error.hpp"

namespace harkwell_desktop::account {

class AccountError : public zc_core::Error {
 public:
  explicit AccountError(std::string code, std::optional<std::string> request_id = std::nullopt)
      : zc_core::Error(code), code_(std::move(code)), request_id_(std::move(request_id)) {}

  const std::string& code() const { return code_; }
  const std::optional<std::string>& request_id() const { return request_id_; }
  // {"code": ..., "requestId": ... or null}, in this order.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["code"] = code_;
    j["requestId"] = request_id_ ? nlohmann::ordered_json(*request_id_) : nullptr;
    return j;
  }

 private:
  std::string code_;
  std::optional<std::string> request_id_;
};

}  // namespace harkwell_desktop::account
