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

Value sorted(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // std::string compares as unsigned bytes: the order of the UTF-8 bytes.
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& k : keys) out[k] = sorted(v.at(k));
  return out;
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
  try {
    return parse_strict(text);
  } catch (const std::exception& e) {
    throw zc_core::Error("Existing config is not valid JSON: " + err(e));
  }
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

}  // namespace

std::string render_sorted(const Value& doc) { return zc_core::json::dump_pretty(sorted(doc)); }

bool is_client_connected(const fs::path& file) {
  try {
    const Value doc = parse_strict(read_file(file));
    if (!doc.is_object() || !doc.contains(kServers) || !doc[kServers].is_object()) return false;
    const auto& servers = doc[kServers];
    if (!servers.contains("harkwell") || !servers["harkwell"].is_object()) return false;
    const auto& entry = servers["harkwell"];
    if (!entry.contains("command") || !entry["command"].is_string()) return false;
    return !zc_core::config::text::is_blank(entry["command"].get_ref<const std::string&>());
  } catch (const std::exception&) {
    return false;
  }
}

void upsert_mcp_config(const fs::path& file, std::string_view name, std::string_view command,
                       const std::vector<std::string>& args) {
  Value doc = read_document(file).value_or(Value::object());
  if (!doc.is_object()) throw zc_core::Error("Existing config root must be a JSON object");
  if (!doc.contains(kServers)) doc[kServers] = Value::object();
  auto& servers = doc[kServers];
  if (!servers.is_object())
    throw zc_core::Error("\"mcpServers\" in config must be a JSON object");
  Value entry = Value::object();
  entry["command"] = std::string(command);
  entry["args"] = args;
  servers[std::string(name)] = std::move(entry);
  write_json_atomic(file, doc);
}

void remove_mcp_config(const fs::path& file, std::string_view name) {
  auto doc = read_document(file);
  if (!doc || !doc->is_object() || !doc->contains(kServers)) return;
  auto& servers = (*doc)[kServers];
  const std::string key(name);
  if (!servers.is_object() || !servers.contains(key)) return;
  servers.erase(key);
  write_json_atomic(file, *doc);
}

void write_json_atomic(const fs::path& file, const Value& doc) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::create_directories(folder);

  std::error_code ec;
  struct stat existing {};
  const bool exists = ::stat(file.c_str(), &existing) == 0;
  if (exists) {
    fs::path bak = file;
    bak += ".bak";
    fs::copy_file(file, bak, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(bak, static_cast<fs::perms>(existing.st_mode & 07777), ec);
  }

  const std::string bytes = render_sorted(doc) + "\n";
  const fs::path tmp = folder / (".harkwell-mcp-" + zc_core::new_id() + ".tmp");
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
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category());
  }
}

}  // namespace harkwell_desktop::mcp
