#pragma once
// Reading a request's query string into named values the way form submissions are written: "+"
// is a blank, "%XX" escapes are decoded (an invalid escape stays as it is), ill-formed UTF-8
// becomes U+FFFD. A reader names the keys it knows; other keys are ignored, and a known key given
// twice is refused. A value type; one request's.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zc_core/error.hpp"

namespace zc_local_api {

// A query its reader refuses; the local API answers it with 400 and this text, which begins
// "Failed to deserialize query string".
class QueryError : public zc_core::Error {
 public:
  explicit QueryError(std::string_view detail);
};

class Query {
 public:
  explicit Query(std::string_view raw);

  // The decoded value of `key`, or none when absent. Throws QueryError when it comes twice.
  std::optional<std::string> text(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Form decoding of one key or value.
std::string form_decode(std::string_view text);

}  // namespace zc_local_api
