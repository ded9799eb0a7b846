// The "AI assistants" panel driven as a user does: Connect writes each known assistant's
// configuration file in this desktop's home, the server program that the entry names answers an
// MCP client as the assistant would start it, the panel's switch and kept-out projects reach that
// server's answers, a file that is not JSON is refused beside its row, and Disconnect removes the
// entry again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_fixture.hpp"
#include "zc_test/sound_server.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The server as an AI assistant starts it: the entry's command and arguments, one JSON-RPC
// message per line each way.
class AssistantEntryClient {
 public:
  explicit AssistantEntryClient(const json& entry) : child_(argv_of(entry), true, true) {
    const json init =
        request("initialize", {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "window-test"}, {"version", "1"}}}});
    server_name_ = init.value("/serverInfo/name"_json_pointer, std::string());
    child_.write(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n");
  }

  const std::string& server_name() const { return server_name_; }

  // The answer's "result", or {"error": the JSON-RPC error} (null when no answer came in 10 s).
  json request(const std::string& method, const json& params) {
    const int id = next_id_++;
    child_.write(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    const auto line = child_.read_line(std::chrono::seconds(10));
    if (!line) return json{{"error", nullptr}};
    const json answer = json::parse(*line, nullptr, false);
    if (answer.is_discarded() || answer.value("id", 0) != id) return json{{"error", *line}};
    if (answer.contains("error")) return json{{"error", answer["error"]}};
    return answer.value("result", json());
  }

  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    const json tools = request("tools/list", json::object());
    for (const auto& t : tools.value("tools", json::array())) names.push_back(t.value("name", ""));
    return names;
  }

  // {"isError", "text"} of a tool called without arguments.
  json call(const std::string& tool) {
    const json r = request("tools/call", {{"name", tool}, {"arguments", json::object()}});
    const json content = r.value("content", json::array());
    return {{"isError", r.value("isError", false)},
            {"text", content.empty() ? "" : content[0].value("text", "")}};
  }

 private:
  static std::vector<std::string> argv_of(const json& entry) {
    std::vector<std::string> argv{entry.value("command", "")};
    for (const auto& a : entry.value("args", json::array())) argv.push_back(a.get<std::string>());
    return argv;
  }

  zc_test::Child child_;
  int next_id_ = 1;
  std::string server_name_;
};

class AssistantsPage : public WindowTest {
 protected:
  ~AssistantsPage() override {
    // The assistants' files are in the home that every test of the program shares.
    std::error_code ec;
    for (const auto& p : {config_home() / "Claude", home() / ".cursor", home() / ".claude.json",
                          home() / ".claude.json.bak"})
      fs::remove_all(p, ec);
  }

  static fs::path home() { return std::getenv("HOME"); }
  static fs::path config_home() { return std::getenv("XDG_CONFIG_HOME"); }

  static std::string row(const std::string& id) {
    return "document.querySelector('#view-settings li[data-client=\"" + id + "\"]')";
  }
  std::string row_text(const std::string& id, const std::string& selector) {
    return page("const el = " + row(id) + "?.querySelector(" + json(selector).dump() +
                "); return el ? el.textContent : '(none)';");
  }
  void click_in_row(const std::string& id, const std::string& label) {
    ASSERT_TRUE(page_until(
        "const b = [...(" + row(id) +
        "?.querySelectorAll('button') ?? [])].find((x) => x.textContent === " + json(label).dump() +
        "); if (!b) return 'false'; b.click(); return 'true';"))
        << id << " has no button " << label;
  }
  bool badge_is(const std::string& id, const std::string& words) {
    return page_until("return String(" + row(id) +
                      "?.querySelector('.badge')?.textContent === " + json(words).dump() + ");");
  }
  // The project's checkbox in the kept-out list, clicked.
  void toggle_kept_out(const std::string& project_id) {
    page("document.querySelector('#view-settings li[data-project=\"" + project_id +
         "\"] input').click(); return 'ok';");
  }

  // Waits until the saved settings hold what `holds` looks for (the panel saves on a click).
  bool config_until(const std::function<bool(const json&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!holds(stored_config())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static json file_json(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(in, nullptr, false);
  }
  static std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string project(const std::string& name) {
    const fs::path source = dir_.path() / (name + ".txt");
    std::ofstream(source) << name << " notes.";
    const auto saved = invoke("save_context_project",
                              {{"input", {{"name", name}, {"sources", {source.string()}}}}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    return saved["ok"].value("id", "");
  }
};

TEST_F(AssistantsPage, ConnectWritesEachAssistantsEntryThatStartsTheServer) {
  start_desktop();
  const std::string board = project("Board");
  const std::string hiring = project("Hiring");
  show_settings("AI assistants");

  const std::vector<std::pair<std::string, fs::path>> clients = {
      {"claude_desktop", config_home() / "Claude" / "claude_desktop_config.json"},
      {"cursor", home() / ".cursor" / "mcp.json"},
      {"claude_code", home() / ".claude.json"},
  };
  EXPECT_EQ(page("return [...document.querySelectorAll('#view-settings li[data-client]')]"
                 ".map((li) => li.dataset.client).join(' ');"),
            "claude_desktop cursor claude_code");
  EXPECT_EQ(page("return document.querySelector('#view-settings input[name=mcp-access]').checked "
                 "? 'on' : 'off';"),
            "on");

  // A file that is not JSON is refused beside its own row and left as it was.
  const std::string broken = "{ // the assistant's own notes\n  \"mcpServers\": {}\n}\n";
  fs::create_directories(home() / ".cursor");
  std::ofstream(home() / ".cursor" / "mcp.json") << broken;
  click_in_row("cursor", "Connect");
  ASSERT_TRUE(page_until("return String(" + row("cursor") +
                         ".querySelector('.error:not([hidden])') !== null);"));
  const std::string refusal = row_text("cursor", ".error");
  EXPECT_EQ(refusal.rfind("Existing config is not valid JSON: ", 0), 0u) << refusal;
  EXPECT_EQ(page("const li = " + row("cursor") +
                 "; return String(li.querySelector('.path').nextElementSibling === "
                 "li.querySelector('.error'));"),
            "true");
  EXPECT_EQ(row_text("cursor", ".badge"), "Not connected");
  EXPECT_EQ(page("return String(" + row("claude_code") + ".querySelector('.error').hidden);"),
            "true");
  EXPECT_EQ(file_text(home() / ".cursor" / "mcp.json"), broken);
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-ai-assistants-refused.png"));
  }
  fs::remove(home() / ".cursor" / "mcp.json");

  for (const auto& [id, file] : clients) {
    SCOPED_TRACE(id);
    click_in_row(id, "Connect");
    ASSERT_TRUE(badge_is(id, "Connected")) << row_text(id, ".error");
    EXPECT_EQ(row_text(id, ".path"), "Entry written to " + file.string());
    EXPECT_EQ(page("return String(" + row(id) + ".querySelector('.error').hidden);"), "true");
    // The entry names the built server and this desktop's data folder.
    const json entry = file_json(file)["mcpServers"]["harkwell"];
    EXPECT_EQ(entry, json({{"args", {"--data-dir", data_dir().string()}},
                           {"command", (fs::path(ZC_PROGRAM_DIR) / "harkwell-mcp").string()}}));
    AssistantEntryClient assistant(entry);
    EXPECT_EQ(assistant.server_name(), "harkwell");
    const auto tools = assistant.tool_names();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "list_context_projects"), tools.end());
  }
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-ai-assistants.png"));
  }

  // What the panel keeps out and whether it lets assistants in at all reach the server's answers
  // at its next call.
  AssistantEntryClient assistant(file_json(home() / ".claude.json")["mcpServers"]["harkwell"]);
  auto listed = [&] {
    const json r = assistant.call("list_context_projects");
    std::vector<std::string> names;
    for (const auto& p :
         json::parse(r["text"].get<std::string>(), nullptr, false).value("projects", json::array()))
      names.push_back(p.value("name", ""));
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"Board", "Hiring"}));
  toggle_kept_out(hiring);
  ASSERT_TRUE(config_until([&](const json& c) {
    return c.value("/mcp/excluded_project_ids"_json_pointer, json()) == json::array({hiring});
  })) << stored_config().dump();
  EXPECT_EQ(listed(), std::vector<std::string>{"Board"});
  page("document.querySelector('#view-settings input[name=mcp-access]').click(); return 'ok';");
  ASSERT_TRUE(config_until(
      [](const json& c) { return c.value("/mcp/enabled"_json_pointer, true) == false; }));
  EXPECT_EQ(assistant.call("list_context_projects"),
            json({{"isError", true}, {"text", "MCP access is disabled in Harkwell Settings."}}));

  // Read again when shown, the panel holds what was saved.
  show_settings("Diagnostics");
  show_settings("AI assistants");
  EXPECT_EQ(page("return document.querySelector('#view-settings input[name=mcp-access]').checked "
                 "? 'on' : 'off';"),
            "off");
  EXPECT_EQ(page("return [...document.querySelectorAll('#view-settings li[data-project] input')]"
                 ".map((b) => b.closest('li').dataset.project + '=' + b.checked).join(' ');"),
            board + "=false " + hiring + "=true");

  // Disconnect takes the entry out and leaves the rest of the file.
  for (const auto& [id, file] : clients) {
    SCOPED_TRACE(id);
    click_in_row(id, "Disconnect");
    ASSERT_TRUE(badge_is(id, "Not connected")) << row_text(id, ".error");
    EXPECT_EQ(row_text(id, ".path"), "Connect writes the entry to " + file.string());
    EXPECT_EQ(file_json(file), json({{"mcpServers", json::object()}}));
  }
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
