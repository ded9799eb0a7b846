#include "api_fixture.hpp"

#include <fstream>
#include <sstream>

#include "zc_test/offline_config.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::testing {

ApiTest::~ApiTest() {
  // The server and pairing tasks hold the engine; they end before the fixture lets it go.
  api_.server_task.cancel();
  api_.pairing_task.cancel();
  api_.engine.reset();
}

void ApiTest::start_api(ApiOptions options) {
  if (!engine_) {
    auto config = zc_test::offline_config();
    config.allowed_extension_ids = {std::string(kExtensionId)};
    start(config);
  }
  api_ = rt_.block_on(runtime::start_with_engine(engine_, data_dir(), 0, std::move(options)));
}

void ApiTest::start_api_with_test_clock() {
  const auto origin = std::chrono::steady_clock::now();
  ApiOptions options;
  options.clock = [this, origin] {
    return origin + std::chrono::milliseconds(clock_offset_.load());
  };
  start_api(std::move(options));
}

std::string ApiTest::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(api_.port) + std::string(path_and_query);
}

std::string ApiTest::read_file(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zc_local_api::testing
