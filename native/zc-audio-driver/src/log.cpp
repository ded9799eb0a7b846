#include "log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal/interface.hpp"

namespace zc_audio_driver {

namespace {

constexpr const char* kIdent = "com.harkwell.audiodriver";
constexpr int kPriority = 8 /* user */ | 5 /* notice */;

std::atomic<bool> gLogReady{false};
// A datagram socket connected to the system log, or -1. The plug-in talks to the socket itself
// rather than through openlog(), which would rename the whole host process's log lines, and sends
// without blocking so that an IO thread never waits on a full log.
std::atomic<int> gLogSocket{-1};
std::atomic<int> gPid{0};
std::atomic<hal::LogFunction> gTestSink{nullptr};
std::atomic<void*> gTestSinkContext{nullptr};

}  // namespace

void open_log() {
  gPid.store(int(getpid()), std::memory_order_relaxed);
  if (gLogSocket.load(std::memory_order_acquire) < 0) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, "/dev/log", sizeof(addr.sun_path) - 1);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        gLogSocket.store(fd, std::memory_order_release);
      } else {
        close(fd);
      }
    }
  }
  gLogReady.store(true, std::memory_order_release);
}

bool log_ready() {
  return gLogReady.load(std::memory_order_acquire);
}

void log_line(const char* format, ...) {
  if (!log_ready()) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);

  if (hal::LogFunction sink = gTestSink.load(std::memory_order_acquire)) {
    sink(gTestSinkContext.load(std::memory_order_acquire), line);
    return;
  }
  const int fd = gLogSocket.load(std::memory_order_acquire);
  if (fd < 0) return;
  char datagram[320];
  const int n = std::snprintf(datagram, sizeof(datagram), "<%d>%s[%d]: %s", kPriority, kIdent,
                              gPid.load(std::memory_order_relaxed), line);
  if (n > 0) {
    const std::size_t size =
        std::size_t(n) < sizeof(datagram) ? std::size_t(n) : sizeof(datagram) - 1;
    (void)send(fd, datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

}  // namespace zc_audio_driver

extern "C" __attribute__((visibility("default"))) void HarkwellAudio_TestSetLogSink(
    hal::LogFunction sink, void* context) {
  zc_audio_driver::gTestSinkContext.store(context, std::memory_order_release);
  zc_audio_driver::gTestSink.store(sink, std::memory_order_release);
}
