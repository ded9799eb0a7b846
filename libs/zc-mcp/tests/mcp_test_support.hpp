#pragma once
// A temporary data folder holding the fixture store, and helpers that send requests through the
// server's dispatcher the way the line loop does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixture/fixture_store.hpp"
#include "zc_mcp/protocol.hpp"

namespace zc_mcp::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-mcp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The reply to one request with id 1.
inline Json request(const std::filesystem::path& dir, const std::string& method,
                    const Json& params = nullptr) {
  Json message{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  auto reply = handle_message(message, dir);
  if (!reply) throw std::runtime_error("no reply");
  return *reply;
}

// The outcome of a tool call: the parsed value of a success, or the text of a refusal, or the
// JSON-RPC error.
struct ToolReply {
  Json raw;
  bool is_error() const { return raw.contains("result") && raw["result"]["isError"].get<bool>(); }
  bool is_rpc_error() const { return raw.contains("error"); }
  std::string text() const { return raw["result"]["content"][0]["text"].get<std::string>(); }
  Json value() const { return Json::parse(text()); }
  int code() const { return raw["error"]["code"].get<int>(); }
  std::string message() const { return raw["error"]["message"].get<std::string>(); }
};

inline ToolReply call_tool(const std::filesystem::path& dir, const std::string& name,
                           const Json& args = Json::object()) {
  return ToolReply{request(dir, "tools/call", Json{{"name", name}, {"arguments", args}})};
}

// A data folder with the fixture store, built once per test program run of a suite.
class FixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ids_ = new FixtureIds(build_fixture(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ids_;
    delete dir_;
    ids_ = nullptr;
    dir_ = nullptr;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(dir() / "config.json", ec);
  }

  static const std::filesystem::path& dir() { return dir_->path(); }
  static const FixtureIds& ids() { return *ids_; }
  static void set_config(const std::string& text) { write_file(dir() / "config.json", text); }

  static inline TempDir* dir_ = nullptr;
  static inline FixtureIds* ids_ = nullptr;
};

}  // namespace zc_mcp::testing
