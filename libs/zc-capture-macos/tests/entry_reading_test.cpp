// Desktop entries are read without GLib: each reader is held against GLib's own on the same input,
// so that identities stay what they were when GLib read them.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "exec_line.hpp"
#include "fixture_tree.hpp"
#include "key_file.hpp"
#include "proc_info.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos::grouping;
using namespace zc_capture_macos::grouping::detail;

// Takes ownership of a string allocated by GLib: the text is copied, then the original freed, so a
// caller must not use the pointer afterwards. A null becomes an empty optional, which keeps a
// missing value apart from an empty one in the comparisons.
std::optional<std::string> taken(gchar* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

// What GLib makes of a key file: whether it loads, and the values asked for.
struct GlibKeyFile {
  // The length is passed along with the data, so the text is not read as a nul-terminated string.
  // No error object is requested because just the yes or no of loading is compared, not the reason
  // for a refusal.
  explicit GlibKeyFile(const std::string& text) : kf(g_key_file_new()) {
    loaded = g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
  }
  // Frees the key file that the constructor made. The struct owns it through a raw pointer, so a
  // copy would free it twice; keep it as a single local object.
  ~GlibKeyFile() { g_key_file_free(kf); }
  std::optional<std::string> string(const char* group, const char* key) const {
    return taken(g_key_file_get_string(kf, group, key, nullptr));
  }
  // With a null locale GLib takes the languages from the environment, so the result depends on the
  // LANGUAGE value the test has set at that moment.
  std::optional<std::string> locale_string(const char* group, const char* key) const {
    return taken(g_key_file_get_locale_string(kf, group, key, nullptr, nullptr));
  }
  // GLib answers false for a missing key and for a value it can't parse as well as for a real
  // false, so this comparison does not tell the three apart.
  bool boolean(const char* group, const char* key) const {
    return g_key_file_get_boolean(kf, group, key, nullptr);
  }
  GKeyFile* kf;
  bool loaded = false;
};

constexpr const char* kGroup = "Desktop Entry";

// Parses one text with both readers and compares first the acceptance, then the values key by key.
// The ASSERT leaves this helper alone, so the calling loop still goes on to the next text.
void expect_same_reading(const std::string& text) {
  SCOPED_TRACE(text);
  const GlibKeyFile glib(text);
  const auto ours = KeyFile::parse(text);
  ASSERT_EQ(ours.has_value(), glib.loaded);
  // Both readers refused the text at this point, so there are no values to compare.
  if (!ours) return;
  for (const char* key : {"Type", "Name", "Exec", "TryExec", "Hidden", "NoDisplay", "Comment",
                          "Name[de]", "Key With Space"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ours->string(kGroup, key), glib.string(kGroup, key));
    EXPECT_EQ(ours->locale_string(kGroup, key), glib.locale_string(kGroup, key));
    EXPECT_EQ(ours->boolean(kGroup, key), glib.boolean(kGroup, key));
  }
  // Covers a second group. In texts without one, both sides must report the value as missing.
  EXPECT_EQ(ours->string("Other", "Name"), glib.string("Other", "Name"));
}

TEST(KeyFileReading, ReadsAsGlibDoes) {
  const std::vector<std::string> texts = {
      "[Desktop Entry]\nType=Application\nName=Plain\nExec=/opt/x/x %U\n",
      // Blanks around keys and values, CR LF endings, comments, blank lines, no final newline.
      "# comment\n\n[Desktop Entry]\r\n  Type = Application\r\nName=  Spaced  \r\n\t# c\nExec=a",
      "[Desktop Entry]\nName=Last\nName=Wins\n[Other]\nName=x\n[Desktop Entry]\nComment=merged\n",
      // Escapes, good and bad; a trailing backslash.
      "[Desktop Entry]\nName=a\\sb\\tc\\nd\\\\e\\rf\nExec=sh -c \"echo \\$HOME\"\nComment=end\\\n",
      // Booleans in their forms.
      "[Desktop Entry]\nHidden=true  \nNoDisplay=1\nType=TRUE\n",
      "[Desktop Entry]\nHidden=yes\nNoDisplay=false\n",
      "[Desktop Entry]\nHidden= 0\nNoDisplay=tru\n",
      // Files GLib refuses: a key before any group, a stray line, bad names, another encoding.
      "Name=x\n[Desktop Entry]\n",
      "[Desktop Entry]\njust words\n",
      "[Desktop Entry]\n=value\n",
      "[Desktop Entry]\n Name[de=x\n",
      "[Desktop Entry]\nName]=x\n",
      "[Desk[top]\nName=x\n",
      "[]\nName=x\n",
      "[Desktop Entry]x\nName=x\n",
      "[Desktop Entry]  \t\nName=x\n",
      "[Desktop Entry]\nEncoding=UTF-8\nName=x\n",
      "[Desktop Entry]\nEncoding=utf-8\nName=x\n",
      "[Desktop Entry]\nEncoding=Legacy-Mixed\nName=x\n",
      "[Other]\nName=x\n[Desktop Entry]\nEncoding=Legacy-Mixed\n",
      // Spaces inside, before and after key names; locales with every allowed character.
      "[Desktop Entry]\nKey With Space=v\n",
      "[Desktop Entry]\nName [de]=v\n",
      "[Desktop Entry]\nName[sr@latin]=a\nName[pt_BR.UTF-8]=b\nName[x-y]=c\n",
      "[Desktop Entry]\nName[d e]=v\n",
      // Values that are not UTF-8 are refused; other bytes are kept.
      "[Desktop Entry]\nName=\xff\xfe\nComment=caf\xc3\xa9\n",
      "[Desktop Entry]\nName[de]=Deutsch\nName=English\nName[fr]=Fran\xc3\xa7"
      "ais\n",
  };
  // The whole list is read once per setting, since locale_string chooses among keys such as
  // Name[de] and Name[fr] by language. The values cover an empty setting, a bare language, one
  // with country and encoding, and a colon-separated list.
  for (const char* language : {"", "de", "de_DE.UTF-8", "fr_FR@euro:de", "C"}) {
    SCOPED_TRACE(language);
    ::setenv("LANGUAGE", language, 1);
    for (const std::string& text : texts) expect_same_reading(text);
  }
  ::unsetenv("LANGUAGE");
}

TEST(KeyFileReading, LanguagesFollowTheEnvironmentAsGlibDoes) {
  // An empty string counts as unset, and the columns stand in order of precedence. In the third
  // row LC_ALL is the first that is not empty, so fr_CA decides and de_DE and en_US are passed
  // over.
  const std::vector<std::array<const char*, 4>> envs = {
      // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
      {"", "", "", ""},
      {"", "", "", "de_AT.UTF-8@euro"},
      {"", "fr_CA", "de_DE", "en_US"},
      {"", "", "pt_BR.ISO-8859-1", "en_US"},
      {"sr@latin:de::fr", "", "", "en_US.UTF-8"},
      {"", "", "", "english"},  // an alias of the system's locale.alias
  };
  for (const auto& env : envs) {
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // All four variables are overwritten for each row, so nothing from the previous row or from
    // the caller's environment leaks into the result.
    for (int i = 0; i < 4; ++i) ::setenv(names[i], env[static_cast<std::size_t>(i)], 1);
    std::vector<std::string> glib;
    // The null-terminated list belongs to GLib and is not freed here; its strings are copied for
    // the comparison.
    for (const gchar* const* l = g_get_language_names(); *l != nullptr; ++l) glib.emplace_back(*l);
    EXPECT_EQ(language_names(), glib) << env[0] << "|" << env[1] << "|" << env[2] << "|" << env[3];
  }
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

TEST(ExecLine, WordsAsGlibSplitsThem) {
  // Where a # stands decides whether it opens a comment, so it is tried at the start, inside a
  // word, after a space and after a tab. Lines with open quotes or without any word check refusals
  // as well as splitting.
  const std::vector<std::string> lines = {
      "/opt/x/x %U",
      "  spaced\tout  ",
      "\"/opt/with space/run\" --flag",
      "'single quoted' \"double \\\" \\$ \\` \\\\ \\n\"",
      "back\\ slash\\\nnext",
      "env X=1 /snap/bin/example",
      "a#b # comment\nafter",
      "a\t#not comment",
      "#only a comment",
      "word\"glued\"'parts'",
      "",
      "   ",
      "\"unterminated",
      "'unterminated",
      "ends with \\",
      "sh -c \"echo \\$HOME\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    gint argc = 0;
    gchar** argv = nullptr;
    std::optional<std::vector<std::string>> glib;
    // When GLib refuses the line, the optional stays empty and no array was handed over to free.
    // On success the words are copied before the array is released.
    if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
      glib.emplace(argv, argv + argc);
      g_strfreev(argv);
    }
    EXPECT_EQ(shell_words(line), glib);
  }
}

TEST(ExecLine, ProgramsFoundAsGlibFindsThem) {
  FixtureTree t;
  const fs::path root = t.apps().parent_path();
  // The temporary stream closes at the end of its statement, before the mode is set. Setting it
  // explicitly makes the permissions independent of the umask.
  const auto file = [&](const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  file(root / "a" / "tool", 0644);  // not executable
  file(root / "b" / "tool", 0755);
  // A directory usually has execute bits too, so a check of permissions alone would stop here
  // instead of going on to the file in b.
  fs::create_directories(root / "a" / "dir-named");
  file(root / "b" / "dir-named", 0755);
  file(root / "c" / "only-here", 0700);
  const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();
  const char* saved = std::getenv("PATH");
  // The value is copied at once because the later setenv calls may invalidate the pointer from
  // getenv.
  const std::string old_path = saved ? saved : "";
  // The two orders of a and b show whether the search passes over an unusable match. The empty
  // elements at the start, middle and end of the third path stand for the current directory.
  for (const std::string& path :
       {a + ":" + b, b + ":" + a, ":" + a + "::" + c + ":", c, std::string("relative:") + b}) {
    ::setenv("PATH", path.c_str(), 1);
    for (const char* program : {"tool", "dir-named", "only-here", "missing"}) {
      SCOPED_TRACE(path + " " + program);
      EXPECT_EQ(find_program(program), taken(g_find_program_in_path(program)));
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ValidUtf8, ReplacesAsGlibDoes) {
  // The entry with a nul inside gives its length, 3 + 1 + 6 = 10, because a string built from the
  // bare literal would end after the first three characters.
  std::vector<std::string> inputs = {"plain",
                                     "caf\xc3\xa9",
                                     "\xff",
                                     "\xc0\xaf",
                                     "\xe0\x80\xaf",
                                     "\xed\xa0\x80",
                                     "\xf4\x90\x80\x80",
                                     "\xe2\x82",
                                     "a\xe2\x82z",
                                     std::string("nul\0inside", 10),
                                     "\xf0\x9f\x98\x80 ok"};
  // The fixed seed yields the same 300 inputs on each run, so a failure can be repeated. Lengths
  // run from 0 to 11 bytes.
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(static_cast<std::size_t>(random() % 12), '\0');
    for (char& ch : bytes) ch = static_cast<char>(random() % 256);
    inputs.push_back(bytes);
  }
  for (const std::string& in : inputs) {
    // Given a length, GLib replaces nul bytes too, so its result can be read as an ordinary C
    // string without losing the tail.
    gchar* glib = g_utf8_make_valid(in.data(), static_cast<gssize>(in.size()));
    EXPECT_EQ(valid_utf8(in), std::string(glib)) << testing::PrintToString(in);
    g_free(glib);
  }
}

TEST(EntryIds, ALinkedEntryIsKnownByItsNameInTheFolder) {
  // Package managers link entry files into the application folders: the id is the link's.
  FixtureTree t;
  // The real file lies outside the applications folder, so the entry can be found there through
  // the link alone.
  const fs::path elsewhere = t.apps().parent_path() / "exports" / "org.example.Linked.desktop";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "[Desktop Entry]\nType=Application\nName=Linked\nExec=/opt/ln/run\n";
  fs::create_symlink(elsewhere, t.apps() / "org.example.Linked.desktop");
  // The executable equals the Exec line of the linked entry, which is what ties the process to it;
  // the program itself need not exist.
  t.add(FixtureProc(500, "run", "/opt/ln/run"));
  const AppIdentity id = identify(500, t.src());
  EXPECT_EQ(id.bundle_id, "org.example.Linked");
  EXPECT_EQ(id.name, "Linked");
}

}  // namespace
}  // namespace zc_capture_test
