/*
 * Checks how the harkwell entry gets into, is recognised in and is taken out of the JSON config
 * files of AI clients, with real files in a temporary home folder. The first tests call
 * upsert_mcp_config, remove_mcp_config and is_client_connected on plain paths; the later ones go
 * through client ids and the engine, and the last starts a server from the written entry. A
 * typical case puts a file in place, runs the operation, then compares exact bytes, neighbouring
 * file names, modes or link texts. Client paths follow HOME and XDG_CONFIG_HOME, so the fixture
 * redirects both before the application starts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "harkwell_desktop/mcp/clients.hpp"
#include "harkwell_desktop/mcp/config_file.hpp"
#include "harkwell_desktop/mcp/settings_state.hpp"
#include "settings_fixture.hpp"
#include "zc_core/config/config.hpp"

namespace harkwell_desktop::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps line ends as they are, so comparisons are byte for byte. A file that cannot be
// opened reads as an empty string instead of failing here.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces any earlier content. The stream is a temporary, closed at the end of its statement, so
// the bytes can be read back at once.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// stat follows links, so this is the mode of the file a path leads to. The mask drops the file
// type bits, and a failed stat leaves the zeroed struct, giving 0, which no expected mode here
// equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Sorted because directory iteration has no fixed order. Comparing the whole list also catches a
// stray temporary file or backup that a test did not think of by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Gives the text of what fn throws, or "(no error)" when it returns, so success and failure can
// share one column in a table.
std::string error_of(const std::function<void()>& fn) {
  return zc_engine::testing::error_of(fn);
}

// A home folder of its own for the AI clients' files.
struct McpTest : testing::SettingsTest {
  // Declared before the variable guards, so it is destroyed after them: the folder still exists
  // while HOME points into it.
  zc_test::TempDir home_dir{"zc-mcp-home"};
  // Pointers, because the guards are made in SetUp and not together with the fixture.
  std::unique_ptr<testing::ScopedEnvVar> home, config_home;
  fs::path home_path() const { return home_dir.path(); }
  fs::path file() const { return home_path() / "clients" / "mcp.json"; }

  // The order matters: both variables are in place before start_default brings the application up.
  // With XDG_CONFIG_HOME out of the way, the ".config" folder under the temporary home is the one
  // that counts.
  void SetUp() override {
    home = std::make_unique<testing::ScopedEnvVar>("HOME", home_path().c_str());
    config_home = std::make_unique<testing::ScopedEnvVar>("XDG_CONFIG_HOME", nullptr);
    start_default();
  }
  // The empty last argument is the server's argument list, which shows up as "args": [] in kFresh.
  void upsert() { upsert_mcp_config(file(), "harkwell", "/opt/h/harkwell-mcp", {}); }
};

// The exact bytes of a file holding just our entry: two-space indent, keys in alphabetical order
// (args before command) and a closing newline. Any change to the writer's formatting shows here.
constexpr char kFresh[] = R"({
  "mcpServers": {
    "harkwell": {
      "args": [],
      "command": "/opt/h/harkwell-mcp"
    }
  }
}
)";

TEST_F(McpTest, InstallIntoMissingBlankAndForeignFiles) {
  // Missing: folders made, the entry alone, no copy.
  upsert();
  EXPECT_EQ(read_text(file()), kFresh);
  EXPECT_EQ(names_in(file().parent_path()), std::vector<std::string>{"mcp.json"});
  // Blank: the same content, with a copy of the old file.
  write_text(file(), " \n\t");
  // White space alone is no valid JSON, yet it counts as an empty config and not as a broken one
  // that would be refused.
  upsert();
  EXPECT_EQ(read_text(file()), kFresh);
  EXPECT_EQ(read_text(file().string() + ".bak"), " \n\t");

  // Another server's entry and members around it: kept, every object's keys sorted; our old
  // entry's extra member goes.
  write_text(file(),
             R"({"zeta": 1, "mcpServers": {"other": {"command": "x", "env": {"b": 1, "a": 2}},)"
             R"( "harkwell": {"command": "old", "cwd": "/"}}, "alpha": [3, {"y": 1, "x": 2}]})");
  upsert();
  // Sorting reaches objects inside arrays, as with x and y, but the array's own order stays: 3
  // still comes first. The harkwell object is replaced as a whole, not merged, which is why cwd
  // disappears.
  EXPECT_EQ(read_text(file()), R"({
  "alpha": [
    3,
    {
      "x": 2,
      "y": 1
    }
  ],
  "mcpServers": {
    "harkwell": {
      "args": [],
      "command": "/opt/h/harkwell-mcp"
    },
    "other": {
      "command": "x",
      "env": {
        "a": 2,
        "b": 1
      }
    }
  },
  "zeta": 1
}
)");
  // Twice in a row: identical files, the copy holding the first write.
  const auto first = read_text(file());
  // A copy is made even when the new content equals the old, and it replaces the earlier copy.
  // After two installs the file from before the first one is therefore in neither place.
  upsert();
  EXPECT_EQ(read_text(file()), first);
  EXPECT_EQ(read_text(file().string() + ".bak"), first);
  EXPECT_TRUE(is_client_connected(file()));
}

// Install needs an object to put its entry in, so a wrong shape is an error. Uninstall finds
// nothing to remove in valid JSON of a wrong shape and returns quietly. Text that does not parse
// is an error for both; comments, trailing commas and a byte order mark fall under that.
TEST_F(McpTest, FilesThatAreRefused) {
  struct Case {
    std::string text;
    std::string install;    // the error
    std::string uninstall;  // the error, or "(no error)"
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "Existing config root must be a JSON object", "(no error)"},
      {"\"text\"", "Existing config root must be a JSON object", "(no error)"},
      {R"({"mcpServers": []})", "\"mcpServers\" in config must be a JSON object", "(no error)"},
      {"{\n  // a comment\n  \"mcpServers\": {}\n}",
       "Existing config is not valid JSON: ", "Existing config is not valid JSON: "},
      {"{\"mcpServers\": {},}",
       "Existing config is not valid JSON: ", "Existing config is not valid JSON: "},
      {"\xEF\xBB\xBF{}",
       "Existing config is not valid JSON: ", "Existing config is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts with an empty folder, so the listing below shows only what this case left
    // behind.
    fs::remove_all(file().parent_path());
    write_text(file(), c.text);
    const auto install = error_of([&] { upsert(); });
    // Compared as a prefix, because the parser's own detail follows the fixed part of the message.
    EXPECT_EQ(install.substr(0, c.install.size()), c.install);
    const auto uninstall = error_of([&] { remove_mcp_config(file(), "harkwell"); });
    EXPECT_EQ(uninstall.substr(0, c.uninstall.size()), c.uninstall);
    // An expected text ending in ": " marks the parse failures, whose detail must tell the user
    // the line.
    if (c.install.ends_with(": ")) {
      EXPECT_NE(install.find(" at line "), std::string::npos) << install;
    }
    // Checked after both operations: a refusal comes before anything is written, so the bytes are
    // the same and not even a .bak appears.
    EXPECT_EQ(read_text(file()), c.text);
    EXPECT_EQ(names_in(file().parent_path()), std::vector<std::string>{"mcp.json"});
    EXPECT_FALSE(is_client_connected(file()));
  }
}

TEST_F(McpTest, UninstallConnectedAndModes) {
  // Without the entry: untouched, no copy.
  write_text(file(), R"({"mcpServers":{"other":{"command":"x"}}})");
  remove_mcp_config(file(), "harkwell");
  EXPECT_EQ(read_text(file()), R"({"mcpServers":{"other":{"command":"x"}}})");
  EXPECT_FALSE(fs::exists(file().string() + ".bak"));
  remove_mcp_config(home_path() / "none.json", "harkwell");  // a missing file is no error

  // The only server removed: an empty object stays. A private file stays private.
  write_text(file(), kFresh);
  // Saving puts a new file in place of the old one, so the old file's mode has to be carried over
  // to it. Without that, a file at 0600 could become readable to others under a usual umask; the
  // backup needs the same care, as it holds the same content.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  upsert();
  EXPECT_EQ(mode_of(file()), 0600u);
  remove_mcp_config(file(), "harkwell");
  EXPECT_EQ(read_text(file()), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().string() + ".bak"), 0600u);

  // Connected means that the entry is an object whose command is a string with more than blanks in
  // it. The program it names is not compared with ours, so the first row counts, and unreadable
  // content means not connected instead of an error.
  const std::vector<std::pair<std::string, bool>> connected = {
      {R"({"mcpServers":{"harkwell":{"command":"/elsewhere/other-program"}}})", true},
      {R"({"mcpServers":{"harkwell":{"command":"  "}}})", false},
      {R"({"mcpServers":{"harkwell":{"command":5}}})", false},
      {R"({"mcpServers":{"harkwell":"cmd"}})", false},
      {R"({"mcpServers":[]})", false},
      {"not json", false},
  };
  for (const auto& [text, want] : connected) {
    write_text(file(), text);
    EXPECT_EQ(is_client_connected(file()), want) << text;
  }
  EXPECT_FALSE(is_client_connected(home_path() / "none.json"));
}

TEST_F(McpTest, SymlinksAndFailedRenames) {
  // A linked file is replaced where its links end (the temporary file beside it), and the links
  // stay as they were; the copy lies beside the configured path.
  struct Link {
    std::string at;  // under the case's folder
    std::string to;  // the link's text; under the case's folder when absolute
    bool absolute = false;
  };
  struct Case {
    std::string name;
    std::vector<Link> links;  // the first stands at the configured path
    // False leaves the last link pointing at nothing: the install then creates the target, and
    // with no old content there is no backup.
    bool target_exists;
  };
  const std::string target_name = "dotfiles/real.json";
  // Relative link texts resolve from the link's own folder: from clients, "../dotfiles/real.json"
  // leads to dotfiles/real.json under the case's root. The chain gets there through hop.json, so
  // following a single link would not be enough.
  const std::vector<Case> cases = {
      {"absolute", {{"clients/mcp.json", target_name, true}}, true},
      {"relative", {{"clients/mcp.json", "../dotfiles/real.json"}}, true},
      {"chain",
       {{"clients/mcp.json", "hop.json"}, {"clients/hop.json", "../dotfiles/real.json"}},
       true},
      {"dangling", {{"clients/mcp.json", "../dotfiles/real.json"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = home_path() / c.name;
    const fs::path target = root / target_name;
    // Made for the dangling case too, so that only the file is missing there, not its folder.
    fs::create_directories(target.parent_path());
    if (c.target_exists) write_text(target, R"({"keep": true})");
    for (const auto& link : c.links) {
      fs::create_directories((root / link.at).parent_path());
      fs::create_symlink(link.absolute ? root / link.to : fs::path(link.to), root / link.at);
    }
    const fs::path configured = root / c.links.front().at;
    upsert_mcp_config(configured, "harkwell", "/opt/h/harkwell-mcp", {});
    for (const auto& link : c.links) {
      EXPECT_TRUE(fs::is_symlink(root / link.at)) << link.at;
      // The link's text is compared, not where it leads, so turning a relative link into an
      // absolute one would fail here.
      EXPECT_EQ(fs::read_symlink(root / link.at),
                link.absolute ? root / link.to : fs::path(link.to));
    }
    const auto written = json::parse(read_text(target));
    EXPECT_EQ(written["mcpServers"]["harkwell"]["command"], "/opt/h/harkwell-mcp");
    EXPECT_EQ(written.contains("keep"), c.target_exists);
    EXPECT_TRUE(is_client_connected(configured));
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"real.json"});
    // This folder may rightly hold hop.json and the backup besides the link, so only the temporary
    // suffix is ruled out.
    for (const auto& name : names_in(configured.parent_path()))
      EXPECT_FALSE(name.ends_with(".tmp"));
    const fs::path bak = configured.string() + ".bak";
    EXPECT_EQ(fs::exists(bak), c.target_exists);
    if (c.target_exists) {
      // The backup has to be a regular file with the old bytes. A copied link would lead to the
      // target and show the new content instead.
      EXPECT_FALSE(fs::is_symlink(bak));
      EXPECT_EQ(read_text(bak), R"({"keep": true})");
    }
  }

  // A link standing where the copy goes is replaced by the copy; the file it named is untouched.
  write_text(file(), R"({"old": 1})");
  // Opening the .bak path for writing would follow the link and overwrite this file, so its
  // content tells whether the link itself was replaced.
  const fs::path victim = home_path() / "victim.json";
  write_text(victim, "someone else's");
  fs::create_symlink(victim, file().string() + ".bak");
  upsert();
  EXPECT_EQ(read_text(victim), "someone else's");
  EXPECT_FALSE(fs::is_symlink(file().string() + ".bak"));
  EXPECT_EQ(read_text(file().string() + ".bak"), R"({"old": 1})");
  EXPECT_TRUE(is_client_connected(file()));

  // A rename that fails (a folder stands at the path) leaves no temporary file.
  const fs::path blocked = home_path() / "blocked" / "mcp.json";
  // The folder gets a child so that it is not empty. The temporary file can still be written
  // beside it, and the step that fails is the final rename onto a folder.
  fs::create_directories(blocked / "inside");
  EXPECT_NE(error_of([&] { write_json_atomic(blocked, zc_core::json::Value::object()); }),
            "(no error)");
  EXPECT_EQ(names_in(blocked.parent_path()), std::vector<std::string>{"mcp.json"});
}

// The user keeps ~/.claude.json among their own files and links it into place: registering and
// removing the server leaves the link a link, and its target holds the entry, then not.
TEST_F(McpTest, ALinkedClientFileStaysALink) {
  const fs::path kept = home_path() / "dotfiles" / "claude.json";
  write_text(kept, R"({"projects": {"/src/app": {"allowedTools": []}}})");
  const fs::path configured = home_path() / ".claude.json";
  fs::create_symlink("dotfiles/claude.json", configured);

  const auto installed = install_client_now(*state_.engine, "claude_code");
  // Index 2 is claude_code, by the order that ClientsAndTheirDetection pins down.
  EXPECT_TRUE(installed.clients[2].connected);
  EXPECT_TRUE(fs::is_symlink(configured));
  EXPECT_EQ(fs::read_symlink(configured), "dotfiles/claude.json");
  auto doc = json::parse(read_text(kept));
  EXPECT_EQ(doc["mcpServers"]["harkwell"]["command"], ZC_TEST_MCP_BINARY);
  EXPECT_EQ(doc["projects"], json::parse(R"({"/src/app": {"allowedTools": []}})"));

  const auto removed = uninstall_client_now(*state_.engine, "claude_code");
  EXPECT_FALSE(removed.clients[2].connected);
  EXPECT_TRUE(fs::is_symlink(configured));
  doc = json::parse(read_text(kept));
  EXPECT_EQ(doc["mcpServers"], json::object());
  EXPECT_TRUE(doc.contains("projects"));
}

TEST_F(McpTest, ClientsAndTheirDetection) {
  // Each call asks client_specs again, so folders and variables changed between calls show up. A
  // plus marks a detected client.
  auto ids = [] {
    std::vector<std::string> out;
    for (const auto& s : client_specs())
      out.push_back(std::string(s.id) + (s.detected ? "+" : "-"));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude_desktop-", "cursor-", "claude_code-"}));
  const auto specs = client_specs();
  EXPECT_EQ(specs[0].config_path, home_path() / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(specs[1].config_path, home_path() / ".cursor/mcp.json");
  EXPECT_EQ(specs[2].config_path, home_path() / ".claude.json");
  fs::create_directories(home_path() / ".cursor");
  // Claude Code is detected by its .claude folder, although its config file, .claude.json, lies
  // directly in the home folder.
  fs::create_directories(home_path() / ".claude");
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude_desktop-", "cursor+", "claude_code+"}));
  testing::ScopedEnvVar xdg("XDG_CONFIG_HOME", (home_path() / "xdg").c_str());
  fs::create_directories(home_path() / "xdg/Claude");
  EXPECT_EQ(ids()[0], "claude_desktop+");
  EXPECT_EQ(client_specs()[0].config_path, home_path() / "xdg/Claude/claude_desktop_config.json");

  EXPECT_EQ(find_client("cursor").name, "Cursor");
  // Ids match exactly: the display name, a leading blank and a mere prefix are all unknown.
  for (const char* wrong : {"Cursor", " cursor", "claude"})
    EXPECT_EQ(error_of([&] { find_client(wrong); }), std::string("Unknown MCP client: ") + wrong);
}

TEST_F(McpTest, StateSnippetsAndSettings) {
  const auto state = build_state(*state_.engine);
  EXPECT_EQ(state.binary_path, ZC_TEST_MCP_BINARY);  // the build tree's, in a development build
  EXPECT_TRUE(state.binary_exists);
  EXPECT_EQ(state.data_dir, data_dir().string());
  ASSERT_EQ(state.clients.size(), 3u);
  const auto text = zc_core::json::to_compact(state);
  // rfind with position 0 is a prefix test. It fixes the order of the leading fields as well as
  // their values.
  EXPECT_EQ(text.rfind("{\"enabled\":true,\"excluded_project_ids\":[],\"binary_path\":", 0), 0u);
  EXPECT_NE(text.find("{\"id\":\"cursor\",\"name\":\"Cursor\",\"config_path\":"),
            std::string::npos);
  // Another data folder than the default: eleven lines with the two arguments; the default: eight.
  EXPECT_EQ(std::count(state.config_snippet.begin(), state.config_snippet.end(), '\n'), 10);
  EXPECT_NE(state.config_snippet.find("        \"--data-dir\",\n        \"" + data_dir().string()),
            std::string::npos);
  EXPECT_NE(state.config_snippet.back(), '\n');
  {
    // The same folder spelled with an extra "//./" must still be recognised as the default, so
    // paths are compared after normalising, not as text.
    testing::ScopedEnvVar dir("ZC_DATA_DIR", (data_dir().string() + "//./").c_str());
    const auto snippet = build_state(*state_.engine).config_snippet;
    EXPECT_EQ(std::count(snippet.begin(), snippet.end(), '\n'), 7);
    EXPECT_NE(snippet.find("      \"args\": [],\n"), std::string::npos);
  }

  // The excluded projects, cleaned.
  const auto saved = save_mcp_settings_now(*state_.engine, false, {" x ", "x", "", "y", " y"});
  EXPECT_FALSE(saved.enabled);
  EXPECT_EQ(saved.excluded_project_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(state_.engine->config().mcp.excluded_project_ids, (std::vector<std::string>{"x", "y"}));

  // No program anywhere: its place beside the executable, install refused, uninstall works.
  const std::vector<fs::path> none{home_path() / "bin" / "harkwell-mcp"};
  const auto absent = build_state(*state_.engine, none);
  EXPECT_EQ(absent.binary_path, none[0].string());
  EXPECT_FALSE(absent.binary_exists);
  EXPECT_NE(absent.config_snippet.find(none[0].string()), std::string::npos);
  EXPECT_EQ(error_of([&] { install_client_now(*state_.engine, "cursor", none); }),
            "harkwell-mcp binary is not built yet");
  // The refusal comes before any folder is made; a leftover .cursor folder would make Cursor look
  // detected.
  EXPECT_FALSE(fs::exists(home_path() / ".cursor"));
  EXPECT_EQ(error_of([&] { uninstall_client_now(*state_.engine, "cursor"); }), "(no error)");
  // Both the id and the program are wrong here, and the id's error wins, so the id is checked
  // first.
  EXPECT_EQ(error_of([&] { install_client_now(*state_.engine, "Cursor", none); }),
            "Unknown MCP client: Cursor");
}

// The installed entry, started the way an AI client starts it, answers a tool call; once MCP
// access is switched off it refuses with the settings' message.
TEST_F(McpTest, TheWrittenEntryStartsTheServer) {
  if (std::system("command -v node >/dev/null && command -v npm >/dev/null") != 0)
    GTEST_SKIP() << "node and npm are needed for the MCP SDK client";
  // Runs the script as a new process for each call, pointing it at the written config file, and
  // parses all of its standard output as one JSON document.
  auto call = [&](const std::string& tool) {
    const std::string command = std::string("bash ") + ZC_TEST_SOURCE_TESTS +
                                "/mcp_client/run_entry_client.sh " + ZC_TEST_MCP_SDK_DIR + " " +
                                ZC_TEST_SDK_WORK_DIR + " " +
                                (home_path() / ".claude.json").string() + " " + tool;
    // The pipe is closed on every way out, also when parsing throws. If popen fails, the pointer
    // is null, pclose is not called, and parsing the empty output reports the failure.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return json::parse(out);
  };
  const auto state = rt_.block_on(mcp_install_client(state_, "claude_code"));
  EXPECT_TRUE(state.clients[2].connected);
  EXPECT_EQ(read_text(home_path() / ".claude.json").back(), '\n');
  const auto answer = call("list_recordings");
  EXPECT_EQ(answer["isError"], false) << answer.dump();

  (void)rt_.block_on(save_mcp_settings(state_, false, {}));
  // The entry is still in the file, so this refusal comes from the saved setting and not from a
  // missing registration.
  const auto refused = call("list_recordings");
  EXPECT_EQ(refused,
            (json{{"isError", true}, {"text", "MCP access is disabled in Harkwell Settings."}}));

  const auto removed = rt_.block_on(mcp_uninstall_client(state_, "claude_code"));
  EXPECT_FALSE(removed.clients[2].connected);
}

}  // namespace
}  // namespace harkwell_desktop::mcp
