// The pairing frame: the browsers' native-messaging framing on any stream.
#include "zc_local_api/pairing_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>

#include "zc_core/error.hpp"
#include "zc_core/json/writer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::pairing {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<std::optional<nlohmann::json>> read_frame(Stream& stream) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kAwait);
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // The stream ending inside the length is an orderly end; a failing read is not (the native
  // host must not take a broken input for the browser closing it).
  if (ec == asio::error::eof) co_return std::nullopt;
  if (ec) throw zc_core::Error("pairing read failed: " + ec.message());
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  if (length > kMaxMessage) throw zc_core::Error("message too large: " + std::to_string(length));
  std::string body(length, '\0');
  auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), kAwait);
  (void)bn;
  if (bec == asio::error::operation_aborted) throw boost::system::system_error(bec);
  if (bec) throw zc_core::Error("pairing read failed: " + bec.message());
  try {
    co_return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    // Where, not what: the body may hold anything.
    throw zc_core::Error("pairing message is not JSON");
  }
}

template <class Stream>
asio::awaitable<void> write_frame(Stream& stream, const nlohmann::json& message) {
  const std::string body = zc_core::json::dump_compact(message);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::array<unsigned char, 4> prefix{};
  std::memcpy(prefix.data(), &length, sizeof length);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw zc_core::Error("pairing write failed: " + ec.message());
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "run" / "host.sock";
}

asio::awaitable<std::optional<nlohmann::json>> read_msg(local::socket& stream) {
  return read_frame(stream);
}
asio::awaitable<std::optional<nlohmann::json>> read_msg(asio::posix::stream_descriptor& stream) {
  return read_frame(stream);
}
asio::awaitable<void> write_msg(local::socket& stream, const nlohmann::json& message) {
  return write_frame(stream, message);
}
asio::awaitable<void> write_msg(asio::posix::stream_descriptor& stream,
                                const nlohmann::json& message) {
  return write_frame(stream, message);
}

}  // namespace zc_local_api::pairing
