// The local API's full start: server, run-time file and pairing socket.
#include "zc_local_api/runtime.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "zc_core/config/data_dir.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_local_api/serve.hpp"
#include "zc_runtime/cloexec_socket.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::runtime {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(int err) {
  throw zc_core::config::IoError(std::error_code(err, std::system_category()));
}

// "run" with any missing parents; owner-only before anything is written in it.
void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw zc_core::config::IoError(ec);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail_errno(err);
  }
  if (::chmod(dir.c_str(), 0700) != 0) fail_errno(errno);
}

// Whether a process accepts connections on the socket at `path` right now.
bool socket_answers(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

// A socket that still accepts belongs to a desktop that runs: taking its path would take its
// pairing. Anything else at the path is left over and goes.
void clear_pairing_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && socket_answers(path)) {
    throw zc_core::Error("Harkwell is already running");
  }
  (void)::unlink(path.c_str());
}

std::string api_json(std::uint16_t port, const std::string& token) {
  return "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":" + std::to_string(port) +
         ",\"token\":\"" + token + "\"}";
}

}  // namespace

asio::awaitable<Runtime> start_with_engine(std::shared_ptr<zc_engine::Engine> engine,
                                           fs::path data_dir, std::uint16_t port,
                                           ApiOptions options) {
  auto running = co_await serve(engine, port, std::move(options));
  const std::uint16_t bound_port = running.address.port();

  const fs::path run_dir = data_dir / "run";
  make_private_folder(run_dir);
  const fs::path socket_file = pairing::socket_path(data_dir);
  clear_pairing_path(socket_file);

  const fs::path api_file = run_dir / "api.json";
  zc_core::config::write_private_bytes(api_file, api_json(bound_port, running.token));
  zc_core::config::set_private(api_file);

  local::acceptor listener(engine->executor());
  boost::system::error_code ec;
  try {
    const local::endpoint endpoint(socket_file.string());  // refuses a path over 107 bytes
    zc_runtime::open_cloexec(listener, local(), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) throw zc_core::Error(ec.message());
  zc_core::config::set_private(socket_file);
  auto pairing_task = pairing::serve(std::move(listener), bound_port, running.token);

  co_return Runtime{
      std::move(running.token),       std::move(engine),       std::move(running.browser_sources),
      std::move(running.server_task), std::move(pairing_task), bound_port};
}

}  // namespace zc_local_api::runtime
