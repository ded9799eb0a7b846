#pragma once
// The host program against a temporary data folder, with the real pairing service of the local
// API on its socket when a test asks for it.
#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "host_peer.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_host::testing {

inline const std::filesystem::path kHostExe = ZC_HOST_EXE;

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() { std::filesystem::create_directories(data_dir() / "run"); }
  ~HostFixture() override {
    pairing_.cancel();
    rt_.stop();
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path socket_file() const {
    return zc_local_api::pairing::socket_path(data_dir());
  }

  // The pairing service as the desktop runs it, on this folder's socket.
  void serve_pairing(std::uint16_t port = 4242, std::string token = "tok") {
    if (!rt_.running()) rt_.start();
    namespace local = boost::asio::local;
    local::stream_protocol::acceptor listener(rt_.executor(),
                                              local::stream_protocol::endpoint(socket_file()));
    pairing_ = zc_local_api::pairing::serve(std::move(listener), port, std::move(token));
  }

  HostRun run(const std::string& input, HostOptions options = {}) const {
    options.env.emplace("ZC_DATA_DIR", data_dir().string());
    return run_host(kHostExe, input, options);
  }
  HostRun run_with(const std::filesystem::path& program, const std::string& input,
                   HostOptions options = {}) const {
    options.env.emplace("ZC_DATA_DIR", data_dir().string());
    return run_host(program, input, options);
  }

  zc_test::TempDir dir_{"zc-host"};
  zc_runtime::Runtime rt_{zc_runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  zc_runtime::TaskHandle pairing_;
};

inline const std::string kUnknown = R"({"error":"unknown message","type":"error"})";

}  // namespace harkwell_host::testing
