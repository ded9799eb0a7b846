#pragma once
// A client that writes its request by hand, piece by piece with pauses, and notes what the
// server sent and when it closed: for tests of a server's limits on slow or unfinished requests.
// Blocking; safe to run on several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zc_test {

struct RawExchange {
  bool connected = false;
  std::string received;  // every byte the server sent
  bool closed = false;   // the server ended the connection (end of stream or reset)
  std::chrono::steady_clock::duration until_closed{};  // from the connect
};

// Connects, sends `pieces` with `gap` between them (reading what arrives meanwhile; the rest is
// not sent once the server has closed) and reads until the server closes or `limit` passes.
RawExchange raw_exchange_tcp(std::uint16_t port, const std::vector<std::string>& pieces,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
RawExchange raw_exchange_unix(const std::filesystem::path& path,
                              const std::vector<std::string>& pieces,
                              std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// The bytes of `text`, one piece each.
std::vector<std::string> bytewise(const std::string& text);

}  // namespace zc_test
