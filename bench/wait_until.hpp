#pragma once
// Benchmarks wait for states the code under measure reaches on its own (a recording finished, an
// archive caught up, a connection open). `wait_until` looks again and again with a cap, so that a
// state that never comes ends the run with what it waited for instead of hanging it.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// Looks at `done` every `every` until it holds. Once `cap` has passed without it, throws
// std::runtime_error "gave up after <cap> s waiting for <what>".
template <class Done>
void wait_until(Done&& done, std::chrono::seconds cap, std::string_view what,
                std::chrono::microseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("gave up after " + std::to_string(cap.count()) + " s waiting for " +
                               std::string(what));
    std::this_thread::sleep_for(every);
  }
}
