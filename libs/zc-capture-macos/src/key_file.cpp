/*
 * Reads desktop-entry text into groups of keys and answers lookups in the user's languages. load()
 * reads a file and passes its text to parse(), which goes line by line and refuses the whole file
 * at the first malformed one. Values are stored as written; the UTF-8 check and the unescaping
 * happen at lookup, in string(). language_names() serves both ends: parse() uses it to drop
 * unwanted translations, locale_string() to choose among those kept. Its result and the alias
 * table are shared by the whole process.
 */
#include "key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "proc_info.hpp"

namespace zc_capture_macos::grouping::detail {

namespace {

// A fixed ASCII set, so the result does not depend on the C locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A group line: '[', a name, ']', then nothing but spaces and tabs.
bool is_group_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return false;
  // A line such as "[A] x" fails here and then as a key too, because a key name cannot start with
  // '[', so parse() refuses the file.
  return line.find_first_not_of(" \t", close + 1) == std::string_view::npos;
}

bool is_group_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and get non-ASCII names refused.
    const auto u = static_cast<unsigned char>(c);
    if (c == '[' || c == ']' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A key, optionally with a locale in brackets: no '=', '[' or ']' in the name, no space at its
// ends; the locale of letters, digits, '-', '_', '.' and '@'. (Letters beyond ASCII are taken as
// letters: whole characters of valid UTF-8.)
bool is_key_name(std::string_view key) {
  // For "Name[pt_BR]", q stops at 4 on '[', runs over the locale to ']' at 10 and ends at 11, the
  // size. Anything after the bracket, as in "Name[de]x", leaves q short of the size and the key is
  // refused.
  std::size_t q = 0;
  while (q < key.size() && key[q] != '=' && key[q] != '[' && key[q] != ']') ++q;
  if (q == 0 || key.front() == ' ' || key[q - 1] == ' ') return false;
  if (q < key.size() && key[q] == '[') {
    ++q;
    while (q < key.size()) {
      const char c = key[q];
      if (ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '@') {
        ++q;
        continue;
      }
      const auto lead = static_cast<unsigned char>(c);
      // The lead byte tells the character's length; 0 stands for bytes that cannot start one, and
      // ends the scan so that the ']' check fails.
      const std::size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
      if (n == 0 || q + n > key.size() || valid_utf8(key.substr(q, n)) != key.substr(q, n)) break;
      q += n;
    }
    if (q >= key.size() || key[q] != ']') return false;
    ++q;
  }
  return q == key.size();
}

bool is_utf8(std::string_view text) {
  return text.find('\0') == std::string_view::npos && valid_utf8(text) == text;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass from left to right, so an escaped backslash followed by 's' gives a backslash and an
  // 's', not a backslash and a space.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) break;  // an escape character ending the line is dropped
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // another escape stays as it is written
        out += '\\';
        out += value[i];
        break;
    }
  }
  return out;
}

// The system's locale aliases ("english" -> "en_US.ISO8859-1"), the first of repeated names.
const std::unordered_map<std::string, std::string>& locale_aliases() {
  // Read once, at the first call, and kept for the life of the process. A file that cannot be read
  // gives an empty table, and names then pass through unalias() unchanged.
  static const auto aliases = [] {
    std::unordered_map<std::string, std::string> out;
    const std::string text = read_proc_record("/usr/share/locale/locale.alias").value_or("");
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::string_view line = std::string_view(text).substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      const auto begin = line.find_first_not_of(" \t\n\v\f\r");
      if (begin == std::string::npos || line[begin] == '#') continue;
      const auto end = line.find_last_not_of(" \t\n\v\f\r");
      const std::string_view entry = line.substr(begin, end - begin + 1);
      const auto sep = entry.find_first_of("\t :");
      if (sep == std::string_view::npos) continue;
      const auto value_at = entry.find_first_not_of("\t ", sep + 1);
      if (value_at == std::string_view::npos) continue;
      std::string_view value = entry.substr(value_at);
      value = value.substr(0, value.find_first_of("\t "));
      // emplace() leaves an existing key alone, which is what makes the first of repeated names
      // win.
      out.emplace(std::string(entry.substr(0, sep)), std::string(value));
    }
    return out;
  }();
  return aliases;
}

std::string unalias(std::string lang) {
  const auto& aliases = locale_aliases();
  // An alias may lead to another alias; the limit ends the loop when they form a circle.
  for (int i = 0; i <= 30; ++i) {
    const auto it = aliases.find(lang);
    if (it == aliases.end() || it->second == lang) break;
    lang = it->second;
  }
  return lang;
}

// language[_territory][.codeset][@modifier] and its shorter forms, the fullest first.
void append_variants(std::vector<std::string>& out, const std::string& locale) {
  const auto uscore = locale.find('_');
  // Each separator is searched for from the one before it, so a '.' or '@' standing earlier in the
  // text is not taken for the start of a codeset or modifier.
  const auto dot = locale.find('.', uscore == std::string::npos ? 0 : uscore);
  const auto at = locale.find('@', dot != std::string::npos      ? dot
                                   : uscore != std::string::npos ? uscore
                                                                 : 0);
  enum : unsigned { kCodeset = 1, kTerritory = 2, kModifier = 4 };
  unsigned mask = 0;
  std::string modifier, codeset, territory;
  std::size_t end = locale.size();
  // The parts are cut off from the right, each keeping its separator, so that joining them again
  // needs no extra characters.
  if (at != std::string::npos) mask |= kModifier, modifier = locale.substr(at), end = at;
  std::size_t dot_end = end;
  if (dot != std::string::npos)
    mask |= kCodeset, codeset = locale.substr(dot, end - dot), dot_end = dot;
  std::size_t lang_end = dot_end;
  if (uscore != std::string::npos) {
    mask |= kTerritory, territory = locale.substr(uscore, dot_end - uscore), lang_end = uscore;
  }
  const std::string language = locale.substr(0, lang_end);
  // Counts down from all parts present to none. "pt_BR.UTF-8" has mask 3 and gives pt_BR.UTF-8,
  // pt_BR, pt.UTF-8, pt. The bit values set the order: the modifier is given up last, the codeset
  // first.
  for (unsigned j = 0; j <= mask; ++j) {
    const unsigned i = mask - j;
    // Skips combinations with a part the locale lacks, which would repeat a form: "sr_RS@latin"
    // has mask 6, so only 6, 4, 2 and 0 count.
    if ((i & ~mask) != 0) continue;
    out.push_back(language + ((i & kTerritory) ? territory : "") + ((i & kCodeset) ? codeset : "") +
                  ((i & kModifier) ? modifier : ""));
  }
}

std::string messages_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to nothing counts as unset, and the next one is asked.
    if (const char* v = std::getenv(name); v != nullptr && *v) return v;
  }
  return "C";
}

// `locale]` (a key's locale and its bracket) names one of `languages`, ASCII case aside.
bool wanted(std::string_view locale, const std::vector<std::string>& languages) {
  // Takes off the ']'. The caller has passed the key through is_key_name(), so there is one to
  // remove.
  locale.remove_suffix(1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (const std::string& lang : languages) {
    if (lang.size() != locale.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < lang.size() && same; ++i) same = lower(lang[i]) == lower(locale[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> language_names() {
  // Worked out again only when the environment names other languages.
  static std::mutex mu;
  static std::string cached_for;
  static std::vector<std::string> cached;
  const std::string value = messages_locale();
  std::lock_guard lock(mu);
  if (cached.empty() || value != cached_for) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    for (;;) {
      const auto colon = value.find(':', pos);
      // For "de_AT:fr" the list becomes de_AT, de, fr and then C. At the last name colon is npos,
      // and substr() stops at the end of the text.
      append_variants(names, unalias(value.substr(pos, colon - pos)));
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    names.emplace_back("C");
    cached = std::move(names);
    cached_for = value;
  }
  // Returned as a copy made under the lock, as another thread may replace the list after a change
  // of environment.
  return cached;
}

std::optional<KeyFile> KeyFile::load(const std::filesystem::path& file, bool known_regular) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool ok = known_regular || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
  if (ok) {
    // One read for the whole file as it stands (entries are a few KiB); more only for a larger
    // one, or one that grew meanwhile.
    text.resize(known_regular ? 16384 : static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      if (got == text.size()) text.resize(text.size() * 2);
      const std::size_t want = text.size() - got;
      const ssize_t n = ::read(fd, text.data() + got, want);
      // A failure after some bytes refuses the file too, so a half-read entry is not parsed as if
      // complete.
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < want) break;  // a regular file's end
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse(text);
}

std::optional<KeyFile> KeyFile::parse(std::string_view text) {
  KeyFile kf;
  // Fixes which translations this KeyFile holds. If the environment names another language later,
  // locale_string() looks for that one but finds only what was kept here.
  const std::vector<std::string> languages = language_names();
  // Both pointers stay good while groups are added, because std::map does not move its elements.
  Group* current = nullptr;
  const Group* first = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The rest of a line after a NUL byte is ignored, not refused.
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (is_group_line(line)) {
      const std::string_view name = line.substr(1, line.find(']') - 1);
      if (!is_group_name(name)) return std::nullopt;
      auto it = kf.groups_.find(name);
      // A repeated group name continues the earlier group, so its later keys join or replace those
      // already there.
      if (it == kf.groups_.end()) it = kf.groups_.emplace(std::string(name), Group{}).first;
      current = &it->second;
      if (first == nullptr) first = current;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || current == nullptr) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
    if (!is_key_name(key)) return std::nullopt;
    // Only leading blanks go: "Name = Foo " gives the key "Name" and the value "Foo " with its
    // last space.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    // Compared by address, so the check also holds when the first group is opened again further
    // down.
    if (current == first && key == "Encoding") {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      std::string encoding(value);
      for (char& c : encoding) c = lower(c);
      if (encoding != "utf-8") return std::nullopt;
    }
    // Translations into languages nobody here reads are dropped, as GLib drops them: they are
    // most of an entry's lines.
    if (key.back() == ']' && !wanted(key.substr(key.find('[') + 1), languages)) continue;
    (*current)[std::string(key)] = std::string(value);
  }
  return kf;
}

// The pointer goes into this object's map and must not outlive the KeyFile.
const std::string* KeyFile::raw(std::string_view group, std::string_view key) const {
  const auto g = groups_.find(group);
  if (g == groups_.end()) return nullptr;
  const auto k = g->second.find(key);
  return k == g->second.end() ? nullptr : &k->second;
}

std::optional<std::string> KeyFile::string(std::string_view group, std::string_view key) const {
  const std::string* value = raw(group, key);
  // Checked for each value asked for, so one badly encoded value does not cost the file's other
  // keys.
  if (value == nullptr || !is_utf8(*value)) return std::nullopt;
  return unescape(*value);
}

std::optional<std::string> KeyFile::locale_string(std::string_view group,
                                                  std::string_view key) const {
  for (const std::string& lang : language_names()) {
    // A translation that is not valid UTF-8 counts as absent, and the next language is tried.
    if (auto v = string(group, std::string(key) + "[" + lang + "]")) return v;
  }
  return string(group, key);
}

bool KeyFile::boolean(std::string_view group, std::string_view key) const {
  const std::string* value = raw(group, key);
  // A missing key and an unknown word both give false, so callers cannot tell them apart.
  if (value == nullptr) return false;
  std::string_view v(*value);
  v = v.substr(0, v.find('\0'));
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v == "true" || v == "1";
}

}  // namespace zc_capture_macos::grouping::detail
