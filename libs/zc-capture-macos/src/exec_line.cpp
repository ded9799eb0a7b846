/*
 * Turns a command line into words and a program name into the path of an executable. shell_words()
 * works in two passes: the first cuts the line into tokens that keep their quotes and backslashes,
 * the second strips these with unquote(), and one bad token fails the whole line. find_program()
 * tries the $PATH folders in order and returns the first hit, made absolute. No state is kept
 * between calls, but the outcome depends on the environment, the working folder and the user.
 */
#include "exec_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zc_capture_macos::grouping::detail {

namespace {

// A token as the command line holds it (quotes kept) into its text.
std::optional<std::string> unquote(std::string_view token) {
  std::string out;
  std::size_t i = 0;
  while (i < token.size()) {
    const char c = token[i];
    if (c == '\\') {
      if (++i < token.size()) {
        if (token[i] != '\n') out += token[i];
        ++i;
      }
    } else if (c == '\'') {
      const auto close = token.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(token.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= token.size()) return std::nullopt;
        const char d = token[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Within double quotes a backslash goes only before these five characters; before another
        // one it stays as text, so "a\b" keeps all three characters.
        if (d == '\\' && i + 1 < token.size()) {
          const char e = token[i + 1];
          if (e == '"' || e == '\\' || e == '`' || e == '$' || e == '\n') {
            out += e;
            i += 2;
            continue;
          }
        }
        out += d;
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool executable_file(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) return false;
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  // A folder that may be searched passes access() with X_OK as well, so it has to be ruled out by
  // its type.
  if (stated && S_ISDIR(st.st_mode)) return false;
  // access() grants root execution of any file; a file without an execute bit is not a program.
  if (::getuid() != 0) return true;
  return stated && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::error_code ec;
  // If the working folder cannot be read, current_path() gives an empty path and the result stays
  // relative.
  return (std::filesystem::current_path(ec) / path).string();
}

}  // namespace

std::optional<std::vector<std::string>> shell_words(std::string_view command) {
  // Split into tokens with their quoting, then unquote each.
  std::vector<std::string> tokens;
  // None while no word has begun. The quotes are kept, so an empty argument "" is a token of two
  // characters and survives as an empty word.
  std::optional<std::string> token;
  const auto delimit = [&] {
    if (token) tokens.push_back(std::move(*token));
    token.reset();
  };
  char quote = '\0';
  bool escaped = false;  // an odd run of backslashes ends here
  for (std::size_t i = 0; i < command.size() && command[i] != '\0'; ++i) {
    const char c = command[i];
    if (quote == '\\') {
      if (c != '\n') {
        if (!token) token.emplace();
        *token += '\\';
        *token += c;
      }
      quote = '\0';
    } else if (quote == '#') {
      while (i < command.size() && command[i] != '\n' && command[i] != '\0') ++i;
      quote = '\0';
      if (i >= command.size() || command[i] == '\0') break;
      // The newline itself is not looked at again, as in the loop it came from.
    } else if (quote != '\0') {
      // In "a\"b" one backslash stands before the inner quote, so escaped is true and the quote
      // stays open; in "a\\" there are two, escaped is false again and the quote closes. Single
      // quotes ignore backslashes.
      if (c == quote && !(quote == '"' && escaped)) quote = '\0';
      if (!token) token.emplace();
      *token += c;
    } else {
      switch (c) {
        case '\n':
          delimit();
          break;
        case ' ':
        case '\t':
          if (token && !token->empty()) delimit();
          break;
        case '\'':
        case '"':
          if (!token) token.emplace();
          *token += c;
          quote = c;
          break;
        case '\\':
          quote = c;
          break;
        case '#':
          if (i == 0 || command[i - 1] == ' ' || command[i - 1] == '\n') {
            quote = c;
          } else {
            if (!token) token.emplace();
            *token += c;
          }
          break;
        default:
          if (!token) token.emplace();
          *token += c;
          break;
      }
    }
    escaped = c == '\\' ? !escaped : false;
  }
  delimit();
  // A result thus holds at least one word, which lets read_entry() take front() unchecked.
  if (quote != '\0' || tokens.empty()) return std::nullopt;
  std::vector<std::string> words;
  for (const std::string& t : tokens) {
    auto word = unquote(t);
    if (!word) return std::nullopt;
    words.push_back(std::move(*word));
  }
  return words;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (!executable_file(program)) return std::nullopt;
    return absolute(program);
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin:.";
  std::size_t pos = 0;
  // The folder is tried before the test for a last colon, so the final one counts too: "/bin:"
  // tries /bin, then an empty folder at position 5, and ends.
  for (;;) {
    const auto colon = path.find(':', pos);
    const std::string_view dir =
        path.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    // An empty folder (two colons, or one at either end) is the working folder.
    const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (executable_file(candidate)) return absolute(candidate);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace zc_capture_macos::grouping::detail
