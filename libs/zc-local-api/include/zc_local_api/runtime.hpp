#pragma once
// The full start of the local API inside the desktop: the HTTP server, `run/api.json` (pid, port
// and token for the owner's local tools) and the pairing socket `run/host.sock` with its service.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_local_api/api_state.hpp"
#include "zc_runtime/task.hpp"

namespace zc_local_api::runtime {

struct Runtime {
  std::string token;
  std::shared_ptr<zc_engine::Engine> engine;
  std::shared_ptr<browser_sources::BrowserSources> browser_sources;
  zc_runtime::TaskHandle server_task;
  zc_runtime::TaskHandle pairing_task;
  std::uint16_t port = 0;
};

// Serves the API (zc_local_api::serve), makes "run" in `data_dir` owner-only (0700) before
// anything is written in it, refuses to start beside a running desktop (a pairing socket that
// accepts: "Harkwell is already running", `run/api.json` untouched) and removes a stale one,
// writes `run/api.json` in place, owner-only from its first byte, binds the pairing socket (0600)
// and starts its service. Throws the system's text of the failing step; steps already done stay.
boost::asio::awaitable<Runtime> start_with_engine(std::shared_ptr<zc_engine::Engine> engine,
                                                  std::filesystem::path data_dir,
                                                  std::uint16_t port, ApiOptions options = {});

}  // namespace zc_local_api::runtime
