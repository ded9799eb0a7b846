#pragma once
// Turning a failed store read into the JSON-RPC error -32603: the store's own text, after the
// caller's prefix when it has one.
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "zc_mcp/protocol.hpp"

namespace zc_mcp {

template <class Fn>
decltype(auto) store_read(std::string_view prefix, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const RpcError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw RpcError(kInternalError, std::string(prefix) + e.what());
  }
}

template <class Fn>
decltype(auto) store_read(Fn&& fn) {
  return store_read(std::string_view(), std::forward<Fn>(fn));
}

}  // namespace zc_mcp
