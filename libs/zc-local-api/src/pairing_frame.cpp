// The pairing frame: the browsers' native-messaging framing on any stream.
#include "zc_local_api/pairing_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>

#include "zc_core/error.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_runtime/deadline.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::pairing {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// `limits` may be null: no time limits (the host's standard input waits for the browser as long
// as the browser keeps it open).
template <class Stream>
asio::awaitable<std::optional<nlohmann::json>> read_frame(Stream& stream,
                                                          const ReadLimits* limits) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<zc_runtime::Deadline> deadline;
  if (limits != nullptr) deadline.emplace(executor);
  const auto arm = [&](std::chrono::milliseconds limit) {
    if (!deadline) return;
    deadline->arm(limit, [&stream] {
      boost::system::error_code ignored;
      stream.close(ignored);
    });
  };
  const auto stalled = [&] { return deadline && deadline->expired(); };

  std::array<unsigned char, 4> prefix{};
  if (limits != nullptr) arm(limits->head);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kAwait);
  (void)n;
  if (deadline) deadline->disarm();
  if (stalled()) throw zc_core::Error("pairing peer stalled");
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // The stream ending inside the length is an orderly end; a failing read is not (the native
  // host must not take a broken input for the browser closing it).
  if (ec == asio::error::eof) co_return std::nullopt;
  if (ec) throw zc_core::Error("pairing read failed: " + ec.message());
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  if (length > kMaxMessage) throw zc_core::Error("message too large: " + std::to_string(length));
  std::string body(length, '\0');
  boost::system::error_code bec;
  if (limits == nullptr) {
    auto [read_ec, read_n] = co_await asio::async_read(stream, asio::buffer(body), kAwait);
    (void)read_n;
    bec = read_ec;
  } else {
    // Piece by piece, each with the idle limit: the body must keep moving.
    std::size_t got = 0;
    while (!bec && got < body.size()) {
      arm(limits->body_idle);
      auto [read_ec, read_n] = co_await stream.async_read_some(
          asio::buffer(body.data() + got, body.size() - got), kAwait);
      deadline->disarm();
      got += read_n;
      bec = read_ec;
    }
  }
  if (stalled()) throw zc_core::Error("pairing peer stalled");
  if (bec == asio::error::operation_aborted) throw boost::system::system_error(bec);
  if (bec) throw zc_core::Error("pairing read failed: " + bec.message());
  // The project's reader, with its bound on nesting: a message from outside may nest deeper
  // than copying or printing it could recurse.
  try {
    co_return nlohmann::json(zc_core::json::parse(body, zc_core::json::RepeatedKeys::kLastWins));
  } catch (const zc_core::json::NestingTooDeep&) {
    throw MessageTooDeep();
  } catch (const zc_core::json::ReadError&) {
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
  return read_frame(stream, nullptr);
}
asio::awaitable<std::optional<nlohmann::json>> read_msg(asio::posix::stream_descriptor& stream) {
  return read_frame(stream, nullptr);
}
asio::awaitable<std::optional<nlohmann::json>> read_msg(local::socket& stream, ReadLimits limits) {
  co_return co_await read_frame(stream, &limits);
}
asio::awaitable<void> write_msg(local::socket& stream, const nlohmann::json& message) {
  return write_frame(stream, message);
}
asio::awaitable<void> write_msg(asio::posix::stream_descriptor& stream,
                                const nlohmann::json& message) {
  return write_frame(stream, message);
}

}  // namespace zc_local_api::pairing
