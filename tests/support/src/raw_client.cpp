/*
 * Sends raw bytes to a server over loopback TCP or a Unix socket and records what comes back. Both
 * entry points fill in an address, open a socket and hand it to one routine, which connects, sends
 * the pieces with pauses between them, then reads until the server closes or the limit runs out.
 * The limit counts from just before the connect, so the pauses use it up too.
 */
#include "zc_test/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zc_test {

namespace {

using Clock = std::chrono::steady_clock;

RawExchange exchange_on(int fd, const sockaddr* addr, socklen_t size,
                        const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                        std::chrono::milliseconds limit) {
  RawExchange seen;
  // The callers pass the result of socket() unchecked; from here on this function owns the
  // descriptor and closes it on each path.
  if (fd < 0) return seen;
  const auto start = Clock::now();
  if (::connect(fd, addr, size) != 0) {
    ::close(fd);
    return seen;
  }
  seen.connected = true;
  // Reads what arrives until `until`; false once the server has closed.
  const auto read_until = [&](Clock::time_point until) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // The deadline is looked at only when nothing is ready, so bytes already waiting are still
      // read after it has passed.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
        if (Clock::now() >= until) return true;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // An error such as a reset counts as a close, like an orderly end.
      if (n <= 0) {
        seen.closed = true;
        seen.until_closed = Clock::now() - start;
        return false;
      }
      seen.received.append(buf, static_cast<std::size_t>(n));
    }
  };
  bool open = true;
  for (std::size_t i = 0; open && i < pieces.size(); ++i) {
    // Three pieces with a gap of 50 ms make two pauses. Each is spent reading, so a close is
    // noticed and the remaining pieces are not sent.
    if (i > 0 && gap.count() > 0) open = read_until(Clock::now() + gap);
    if (open && ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) open = false;
  }
  // Also after a send refused because the server closed: what it sent before is still to read.
  if (!seen.closed) read_until(start + limit);
  ::close(fd);
  return seen;
}

}  // namespace

RawExchange raw_exchange_tcp(std::uint16_t port, const std::vector<std::string>& pieces,
                             std::chrono::milliseconds gap, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return exchange_on(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                     reinterpret_cast<const sockaddr*>(&addr), sizeof addr, pieces, gap, limit);
}

RawExchange raw_exchange_unix(const std::filesystem::path& path,
                              const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                              std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte is left out of the copy and stays zero, which terminates the path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return exchange_on(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                     reinterpret_cast<const sockaddr*>(&addr), sizeof addr, pieces, gap, limit);
}

std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

}  // namespace zc_test
