#pragma once
// Threads of the captures: naming the calling thread (Linux keeps the first 15 bytes of a name),
// and letting go of a capture's thread without waiting for it.
#include <pthread.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace zc_capture_macos::detail {

inline void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Joins a thread that has already ended (`ended` set as its last step), else leaves it to end
// on its own.
inline void release(std::thread& thread, const std::atomic<bool>& ended) {
  if (!thread.joinable()) return;
  if (ended.load()) {
    thread.join();
  } else {
    thread.detach();
  }
}

}  // namespace zc_capture_macos::detail
