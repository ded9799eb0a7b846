#pragma once
// Opener: hands a URL or a path to the desktop's default handler through the opener program
// ("xdg-open"), never keeping its caller waiting long. Immutable after construction; safe to
// share between threads.
#include <chrono>
#include <string>
#include <string_view>

namespace harkwell_desktop::platform {

class Opener {
 public:
  // How long open() waits for the opener program: on a desktop without a session the handler runs
  // in the foreground, and a launcher still running then counts as opened.
  static constexpr std::chrono::milliseconds kWait{2000};

  // `program` is looked up in PATH when it holds no "/".
  explicit Opener(std::string program = "xdg-open", std::chrono::milliseconds wait = kWait);

  // Starts the program with `target` as its one argument, holding only the standard streams of
  // our descriptors, and waits for it at most `wait`.
  // Returns true when it ended with status 0 or is still running after the wait (it is reaped in
  // the background), false when it ended otherwise. Throws std::system_error when it cannot be
  // started.
  bool open(std::string_view target) const;

 private:
  std::string program_;
  std::chrono::milliseconds wait_;
};

}  // namespace harkwell_desktop::platform
