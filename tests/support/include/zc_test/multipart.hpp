#pragma once
// Reading back multipart/form-data bodies that a client sent to a loopback peer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zc_test/http_server.hpp"

namespace zc_test {

struct MultipartPart {
  std::string name;                         // from Content-Disposition
  std::optional<std::string> filename;      // from Content-Disposition
  std::optional<std::string> content_type;  // the part's Content-Type
  HeaderList headers;
  std::string body;
};

// Splits `body` by the boundary named in `content_type`. Throws std::runtime_error when the
// content type has no boundary or the body is not well formed.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body);
// The same for a recorded request, using its Content-Type header.
std::vector<MultipartPart> parse_multipart(const RecordedRequest& request);

}  // namespace zc_test
