#include "harkwell_desktop/mcp/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "harkwell_desktop/err.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"

namespace harkwell_desktop::mcp {

namespace fs = std::filesystem;
using zc_core::json::Value;

namespace {

constexpr char kServers[] = "mcpServers";

// The members of an object in the written order: ascending byte order of the keys
// (std::string compares as unsigned bytes), a key given twice counting with its last value.
// Sorting pointers keeps a large client file from being copied.
std::vector<std::pair<const std::string*, const Value*>> sorted_members(const Value& object) {
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it)
    members.emplace_back(&it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<std::pair<const std::string*, const Value*>> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    if (!out.empty() && *out.back().first == *m.first)
      out.back() = m;
    else
      out.push_back(m);
  }
  return out;
}

void render_into(std::string& out, const Value& v, std::size_t depth) {
  const auto newline = [&](std::size_t d) {
    out += '\n';
    out.append(2 * d, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sorted_members(v)) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        zc_core::json::append_string(out, *key);
        out += ": ";
        render_into(out, *value, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        render_into(out, e, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      zc_core::json::append_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      zc_core::json::append_int(out, v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      zc_core::json::append_uint(out, v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      zc_core::json::append_double(out, v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

// The member that counts under `key` (the last of several), or null.
Value* last_member(Value& object, const std::string& key) {
  Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == key) found = &it.value();
  return found;
}
const Value* last_member(const Value& object, const std::string& key) {
  return last_member(const_cast<Value&>(object), key);
}

// Removes every member named `key`.
void erase_all(Value& object, const std::string& key) {
  for (auto it = object.begin(); it != object.end();) {
    if (it.key() == key)
      it = object.erase(it);
    else
      ++it;
  }
}

// The strict reading of a client's file: UTF-8, no byte-order mark, one JSON value.
Value parse_strict(const std::string& text) {
  if (!zc_core::config::text::is_valid_utf8(text))
    throw zc_core::Error("stream did not contain valid UTF-8");
  if (text.starts_with("\xEF\xBB\xBF"))
    throw zc_core::Error("unexpected byte order mark at line 1 column 1");
  return zc_core::json::parse(text, zc_core::json::RepeatedKeys::kLastWins);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category());
  return text;
}

// The file's document, or none when it is missing, empty or blank.
std::optional<Value> read_document(const fs::path& file) {
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return std::nullopt;  // its metadata cannot be read: start afresh
  const std::string text = read_file(file);
  if (zc_core::config::text::is_blank(text)) return std::nullopt;
  Value parsed;
  try {
    parsed = parse_strict(text);
  } catch (const std::exception& e) {
    throw zc_core::Error("Existing config is not valid JSON: " + err(e));
  }
  return parsed;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    done += static_cast<std::size_t>(n);
  }
}

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

fs::path temporary_beside(const fs::path& file) {
  return folder_of(file) / (".harkwell-mcp-" + zc_core::new_id() + ".tmp");
}

// The file a write to `file` replaces: `file` itself, or, when it is a symbolic link, the file
// its chain of links ends at (which need not exist yet). Users keep a client's file in a folder
// of their own and link it into place; writing at the target keeps their link a link.
fs::path write_target(const fs::path& file) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  fs::path at = file;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) return at;
    const fs::path link = fs::read_symlink(at, ec);
    if (ec) throw std::system_error(ec);
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  throw std::system_error(ELOOP, std::generic_category());
}

// Copies `current` to `bak` with the given permission bits through a temporary file renamed over
// `bak`: whatever stands at `bak` (a link too) is replaced, never written through. Failures are
// ignored; they leave no temporary file.
void keep_backup(const fs::path& current, const fs::path& bak, mode_t mode) {
  std::string bytes;
  try {
    bytes = read_file(current);
  } catch (const std::exception&) {
    return;
  }
  const fs::path tmp = temporary_beside(bak);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::fchmod(fd, mode) == 0;
  try {
    if (written) write_all(fd, bytes);
  } catch (const std::exception&) {
    written = false;
  }
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(tmp.c_str(), bak.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::string render_sorted(const Value& doc) {
  std::string out;
  render_into(out, doc, 0);
  return out;
}

bool is_client_connected(const fs::path& file) {
  try {
    const Value doc = parse_strict(read_file(file));
    if (!doc.is_object()) return false;
    const Value* servers = last_member(doc, kServers);
    if (!servers || !servers->is_object()) return false;
    const Value* entry = last_member(*servers, "harkwell");
    if (!entry || !entry->is_object()) return false;
    const Value* command = last_member(*entry, "command");
    if (!command || !command->is_string()) return false;
    return !zc_core::config::text::is_blank(command->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return false;
  }
}

void upsert_mcp_config(const fs::path& file, std::string_view name, std::string_view command,
                       const std::vector<std::string>& args) {
  Value doc = read_document(file).value_or(Value::object());
  if (!doc.is_object()) throw zc_core::Error("Existing config root must be a JSON object");
  Value* servers = last_member(doc, kServers);
  if (!servers) {
    doc[kServers] = Value::object();
    servers = last_member(doc, kServers);
  }
  if (!servers->is_object()) throw zc_core::Error("\"mcpServers\" in config must be a JSON object");
  const std::string key(name);
  erase_all(*servers, key);
  Value entry = Value::object();
  entry["args"] = args;
  entry["command"] = std::string(command);
  (*servers)[key] = std::move(entry);
  write_json_atomic(file, doc);
}

void remove_mcp_config(const fs::path& file, std::string_view name) {
  auto doc = read_document(file);
  if (!doc || !doc->is_object()) return;
  Value* servers = last_member(*doc, kServers);
  const std::string key(name);
  if (!servers || !servers->is_object() || !last_member(*servers, key)) return;
  erase_all(*servers, key);
  write_json_atomic(file, *doc);
}

void write_json_atomic(const fs::path& file, const Value& doc) {
  fs::create_directories(folder_of(file));
  const fs::path target = write_target(file);
  if (target != file) fs::create_directories(folder_of(target));

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    fs::path bak = file;
    bak += ".bak";
    keep_backup(target, bak, existing.st_mode & 07777);
  }

  const std::string bytes = render_sorted(doc) + "\n";
  const fs::path tmp = temporary_beside(target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  try {
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0)
      throw std::system_error(errno, std::generic_category());
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category());
  }
}

}  // namespace harkwell_desktop::mcp
