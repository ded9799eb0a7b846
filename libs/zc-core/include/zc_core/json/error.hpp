#pragma once
// The failure of reading JSON: a syntax error with its line and column, or a content error with the
// dotted path of the value that failed. Messages never quote input values (they may be secrets).
#include <cstddef>
#include <string>
#include <utility>

#include "zc_core/error.hpp"

namespace zc_core::json {

class ReadError : public zc_core::Error {
 public:
  // `path` is dotted ("source.kind", "items[2].id"); empty for the top-level value.
  ReadError(std::string path, std::string detail);

  // A syntax error at a position of the text: detail() reads "syntax error at line L, column C:
  // <reason>".
  static ReadError syntax(std::size_t line, std::size_t column, const std::string& reason);

  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  // Where a syntax error stands (lines and columns from 1); 0 for a content error.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // What the parser met at a syntax error's position, without the position; detail() otherwise.
  const std::string& reason() const { return reason_.empty() ? detail_ : reason_; }

 private:
  std::string path_;
  std::string detail_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::string reason_;
};

// A syntax error for nesting deeper than the reader admits (parse.hpp's kMaxDepth). The text was
// read to its end otherwise unjudged, so a framed reader may answer it and go on with the next
// frame.
class NestingTooDeep : public ReadError {
 public:
  explicit NestingTooDeep(ReadError e) : ReadError(std::move(e)) {}
};

// Where a value sits in the document; built on the stack while reading, rendered only on failure.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // object member name, when `is_index` is false
  std::size_t index = 0;
  bool is_index = false;

  Path member(std::string_view name) const { return Path{this, name, 0, false}; }
  Path element(std::size_t i) const { return Path{this, {}, i, true}; }
  std::string str() const;
};

// The root of every document.
inline constexpr Path kRoot{};

[[noreturn]] void fail(const Path& at, std::string detail);

}  // namespace zc_core::json
