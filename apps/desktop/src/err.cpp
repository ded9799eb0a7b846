#include "harkwell_desktop/err.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zc_core/json/error.hpp"

namespace harkwell_desktop {

namespace {

std::string with_position(const std::string& reason, std::size_t line, std::size_t column) {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; a parse error's then reads
// "parse error at line L, column C: <reason>" (or "parse error: <reason>" without a position).
std::string json_library_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) {
    constexpr std::string_view kAt = "parse error at line ";
    if (text.starts_with(kAt)) {
      std::size_t line = 0;
      std::size_t column = 0;
      int used = 0;
      const std::string rest(text.substr(kAt.size()));
      if (std::sscanf(rest.c_str(), "%zu, column %zu: %n", &line, &column, &used) == 2 && used > 0)
        return with_position(rest.substr(static_cast<std::size_t>(used)), line, column);
    }
  }
  return std::string(text);
}

bool is_os_category(const std::error_code& code) {
  return code.category() == std::system_category() || code.category() == std::generic_category();
}

}  // namespace

std::string err(const std::exception& e) {
  if (const auto* json = dynamic_cast<const zc_core::json::ReadError*>(&e)) {
    if (json->line() > 0) return with_position(json->reason(), json->line(), json->column());
    return json->what();
  }
  if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&e))
    return json_library_message(*json);
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    // filesystem_error is a system_error; its own text would carry the paths.
    if (is_os_category(sys->code()))
      return sys->code().message() + " (os error " + std::to_string(sys->code().value()) + ")";
    return sys->what();
  }
  // zc_core::Error and every other exception: the outermost message. A nested cause stays out.
  return e.what();
}

std::string err(std::exception_ptr e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return err(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace harkwell_desktop
