#pragma once
// Turning a failed store read into the JSON-RPC error -32603: the store's own text, after the
// caller's prefix when it has one; a store that another program holds beyond the busy time-out
// (the desktop's store in exclusive locking mode, on a disk too full to share it) in words.
#include <sqlite3.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "zc_mcp/protocol.hpp"
#include "zc_store/connection.hpp"

namespace zc_mcp {

// The message of a read that waited out the busy time-out.
inline constexpr std::string_view kStoreBusy =
    "The recordings are busy in another Harkwell program; try again in a moment";

// Whether `e` is SQLite's "database is locked": another connection held the file longer than the
// busy time-out.
inline bool store_busy(const std::exception& e) {
  const auto* sqlite = dynamic_cast<const zc_store::SqliteError*>(&e);
  return sqlite && (sqlite->code() & 0xFF) == SQLITE_BUSY;
}

template <class Fn>
decltype(auto) store_read(std::string_view prefix, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const RpcError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (store_busy(e)) throw RpcError(kInternalError, std::string(kStoreBusy));
    throw RpcError(kInternalError, std::string(prefix) + e.what());
  }
}

template <class Fn>
decltype(auto) store_read(Fn&& fn) {
  return store_read(std::string_view(), std::forward<Fn>(fn));
}

}  // namespace zc_mcp
