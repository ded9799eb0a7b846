#include "proc_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "key_file.hpp"

namespace zc_capture_macos::grouping::detail {

namespace fs = std::filesystem;

namespace {

// The length of the well-formed UTF-8 character at the start of `s` (no overlong forms, no
// surrogates, nothing past U+10FFFF, no NUL), or 0.
std::size_t utf8_char(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead != 0 && lead < 0x80) return 1;
  std::size_t n = 0;
  char32_t value = 0;
  if ((lead & 0xe0) == 0xc0) {
    n = 2, value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    n = 3, value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    n = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (b(i) & 0x3f);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  // Each byte that does not start a well-formed character becomes one U+FFFD, as GLib does.
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_char(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

bool is_under(std::string_view path, std::string_view folder) {
  const fs::path p(path), f(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_proc_record(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(4096, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  if (n < 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The kernel writes such a file whole into a large enough buffer: a read that fills the buffer
  // is the only one that may have more behind it.
  if (static_cast<std::size_t>(n) < out.size()) {
    ::close(fd);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  ::close(fd);
  return read_small_file(file);
}

namespace {

fs::path proc_file(const Sources& sources, std::int32_t pid, const char* name) {
  return sources.proc_root() / std::to_string(pid) / name;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An application unit among the components of a cgroup path.
bool is_app_unit(std::string_view c) {
  if (!c.starts_with("app-")) return false;
  if (c.ends_with(".scope")) {
    const std::string_view stem = c.substr(0, c.size() - 6);
    const auto dash = stem.rfind('-');
    return dash != std::string_view::npos && dash > 3 && dash + 1 < stem.size();
  }
  if (c.ends_with(".service")) {
    const std::string_view stem = c.substr(0, c.size() - 8);
    const auto at = stem.rfind('@');
    return at != std::string_view::npos && at > 3 && at + 1 < stem.size();
  }
  return false;
}

// The number that ends a unit name ("-<n>.scope", "@<n>.service"), when it is one.
std::optional<std::int32_t> unit_number(std::string_view unit) {
  const auto slash = unit.rfind('/');
  std::string_view c = slash == std::string_view::npos ? unit : unit.substr(slash + 1);
  c = c.substr(0, c.rfind('.'));
  const auto sep = c.find_last_of("-@");
  std::int32_t n = 0;
  if (sep == std::string_view::npos || !parse_number(c.substr(sep + 1), n) || n < 1) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<ProcStat> read_stat(const Sources& sources, std::int32_t pid) {
  const auto text = read_proc_record(proc_file(sources, pid, "stat"));
  if (!text) return std::nullopt;
  // "pid (comm) state ppid ..."; the name may hold spaces and parentheses, so fields are
  // counted from the last ')'.
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is the state (field 3), fields[1] the parent (4), fields[19] the start time (22).
  ProcStat st;
  if (fields.size() < 2 || !parse_number(fields[1], st.ppid)) return std::nullopt;
  if (fields.size() > 19) parse_number(fields[19], st.start_time);
  st.comm = text->substr(open + 1, close - open - 1);
  return st;
}

std::optional<std::string> app_unit(const Sources& sources, std::int32_t pid) {
  const auto text = read_proc_record(proc_file(sources, pid, "cgroup"));
  if (!text) return std::nullopt;
  // The unified hierarchy ("0::<path>") is systemd's; without it, the named systemd hierarchy.
  std::optional<std::string_view> unified, named;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view hier = line.substr(0, c1), ctrl = line.substr(c1 + 1, c2 - c1 - 1);
    if (hier == "0" && ctrl.empty()) unified = line.substr(c2 + 1);
    if (ctrl == "name=systemd") named = line.substr(c2 + 1);
  }
  const std::optional<std::string_view> path = unified ? unified : named;
  if (!path) return std::nullopt;
  std::optional<std::size_t> unit_end;
  std::size_t pos = 0;
  while (pos <= path->size()) {
    auto next = path->find('/', pos);
    if (next == std::string_view::npos) next = path->size();
    if (is_app_unit(path->substr(pos, next - pos))) unit_end = next;
    pos = next + 1;
  }
  if (!unit_end) return std::nullopt;
  return std::string(path->substr(0, *unit_end));
}

std::optional<FlatpakInfo> flatpak_info(const Sources& sources, std::int32_t pid) {
  const auto kf =
      KeyFile::load(sources.proc_root() / std::to_string(pid) / "root" / ".flatpak-info");
  if (!kf) return std::nullopt;
  auto name = kf->string("Application", "name");
  if (!name || name->empty()) return std::nullopt;
  FlatpakInfo info{std::move(*name), std::nullopt};
  if (auto app_path = kf->string("Instance", "app-path"); app_path && !app_path->empty()) {
    info.app_path = std::move(*app_path);
  }
  return info;
}

std::vector<std::int32_t> all_pids(const Sources& sources) {
  std::vector<std::int32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(sources.proc_root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::int32_t pid = 0;
    if (parse_number(it->path().filename().native(), pid) && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::int32_t> UnitIndex::main_process_of(std::int32_t pid) {
  const auto unit = app_unit(sources_, pid);
  if (!unit) return std::nullopt;
  if (!scanned_) {
    // Desktops usually end a scope's name with its main process id: try that before a scan.
    if (const auto n = unit_number(*unit); n && app_unit(sources_, *n) == unit) return n;
    scan();
  }
  const auto it = mains_.find(*unit);
  if (it == mains_.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::int32_t> UnitIndex::main_processes() {
  scan();
  std::vector<std::int32_t> out;
  for (const auto& [unit, main] : mains_) out.push_back(main.second);
  std::sort(out.begin(), out.end());
  return out;
}

void UnitIndex::scan() {
  if (scanned_) return;
  scanned_ = true;
  for (const std::int32_t pid : all_pids(sources_)) {
    const auto unit = app_unit(sources_, pid);
    if (!unit) continue;
    const auto st = read_stat(sources_, pid);
    if (!st) continue;
    const std::pair<std::uint64_t, std::int32_t> key{st->start_time, pid};
    auto [it, added] = mains_.emplace(*unit, key);
    if (!added && key < it->second) it->second = key;
  }
}

bool descends_from(const Sources& sources, std::int32_t pid, std::int32_t ancestor) {
  if (pid == ancestor) return true;
  // Orphans go to the first process (or a reaper of its kind): being its child says nothing.
  if (ancestor <= 1) return false;
  std::int32_t at = pid;
  // A chain of parents this deep is no real process tree; a loop in a broken one ends here too.
  for (int depth = 0; depth < 64 && at > 1; ++depth) {
    const auto st = read_stat(sources, at);
    if (!st) return false;
    at = st->ppid;
    if (at == ancestor) return true;
  }
  return false;
}

}  // namespace zc_capture_macos::grouping::detail
