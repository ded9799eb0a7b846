/*
 * Splits a multipart body into parts held in memory, taking the boundary from the Content-Type
 * value. One parameter scanner serves both that header and each part's Content-Disposition. The
 * parser moves a single position from boundary to boundary, and input that breaks the expected
 * framing ends in std::runtime_error instead of a partial result.
 */
#include "zc_test/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zc_test {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of `key` among "; key=value" parameters, unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = pos + 1;
    std::string_view rest = header.substr(next);
    rest = trim(rest);
    std::size_t start = header.size() - rest.size();
    auto eq = header.find('=', start);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(header.substr(start, eq - start));
    std::string value;
    std::size_t end;
    // The value is read even when the name won't match, because only that finds the ';' that
    // starts the next parameter. Inside quotes a ';' is data and a backslash makes the next
    // character literal: "a;b\"c" yields a;b"c.
    if (eq + 1 < header.size() && header[eq + 1] == '"') {
      end = eq + 2;
      while (end < header.size() && header[end] != '"') {
        if (header[end] == '\\' && end + 1 < header.size()) ++end;
        value += header[end++];
      }
      end = header.find(';', end);
    } else {
      end = header.find(';', eq + 1);
      value = std::string(
          trim(header.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1)));
    }
    // Names match without regard to case. The sizes are compared first because std::equal reads as
    // many characters from key as name has; the casts keep negative char values away from
    // std::tolower.
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) throw std::runtime_error("multipart: no boundary");
  const std::string delimiter = "--" + *boundary;
  // The line break before a boundary belongs to the boundary, not to the part's data. The opening
  // one is searched without it, since it may be the very start of the body.
  const std::string separator = "\r\n" + delimiter;

  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) throw std::runtime_error("multipart: no opening boundary");
  pos += delimiter.size();
  std::vector<MultipartPart> parts;
  for (;;) {
    // pos sits just past a boundary here: "--" marks the closing one, and whatever follows it is
    // ignored. A body cut off at this point gives a shorter substr and fails the next check.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") throw std::runtime_error("multipart: bad boundary line");
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      throw std::runtime_error("multipart: unterminated headers");
    MultipartPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t hp = 0;
    // head excludes the blank line, so its last header has no line break and leaves through the
    // break below. Lines without a colon are skipped.
    while (hp <= head.size()) {
      auto eol = head.find("\r\n", hp);
      std::string_view line = head.substr(hp, eol == std::string_view::npos ? eol : eol - hp);
      if (auto colon = line.find(':'); colon != std::string_view::npos)
        part.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
      if (eol == std::string_view::npos) break;
      hp = eol + 2;
    }
    // A missing name becomes an empty string, while a missing filename stays nullopt, so it
    // differs from an empty one.
    if (auto cd = find_header(part.headers, "Content-Disposition")) {
      part.name = parameter(*cd, "name").value_or("");
      part.filename = parameter(*cd, "filename");
    }
    part.content_type = find_header(part.headers, "Content-Type");
    std::size_t data_start = head_end + 4;
    auto data_end = body.find(separator, data_start);
    if (data_end == std::string_view::npos)
      throw std::runtime_error("multipart: unterminated part");
    part.body = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    // With boundary "b" this skips the five characters of "\r\n--b", back to the state the loop
    // starts from.
    pos = data_end + separator.size();
  }
}

std::vector<MultipartPart> parse_multipart(const RecordedRequest& request) {
  auto type = request.header("Content-Type");
  if (!type) throw std::runtime_error("multipart: request has no Content-Type");
  return parse_multipart(*type, request.body);
}

}  // namespace zc_test
