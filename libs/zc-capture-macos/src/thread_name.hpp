#pragma once
// Names the calling thread; Linux keeps the first 15 bytes of a name.
#include <pthread.h>

#include <string>
#include <string_view>

namespace zc_capture_macos::detail {

inline void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zc_capture_macos::detail
