#pragma once
// The local API over a real engine in a temporary data folder: started on port 0 like the
// desktop starts it, with the settings allowing one browser extension.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "peers.hpp"
#include "zc_local_api/runtime.hpp"
#include "zc_test/engine_fixture.hpp"

namespace zc_local_api::testing {

inline constexpr std::string_view kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

class ApiTest : public zc_engine::testing::EngineTest {
 protected:
  ~ApiTest() override;

  // Starts the engine (unless started) and the local API in its data folder.
  void start_api(ApiOptions options = {});
  // start_api with the ticket clock of this fixture (moved by `advance`).
  void start_api_with_test_clock();
  void advance(std::chrono::milliseconds by) { clock_offset_ += by.count(); }

  std::string url(std::string_view path_and_query) const;
  const std::string& token() const { return api_.token; }
  std::string bearer_header() const { return "Authorization: Bearer " + api_.token; }
  std::filesystem::path run_dir() const { return data_dir() / "run"; }
  std::string read_file(const std::filesystem::path& path) const;

  runtime::Runtime api_;
  std::atomic<long long> clock_offset_{0};
};

}  // namespace zc_local_api::testing
