#pragma once
// Peers that hold a server's connections without finishing a request, and what a test measures
// about the server's process meanwhile: its CPU time and its open descriptors. The peers run in
// a Python process of their own (Debian's python3), so that their sockets and their CPU time are
// not the test's.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zc_test {

class Child;

// `count` connections, each of which sends `partial` once connected and then nothing, until the
// server closes it. They connect from start() on; those the listener's backlog cannot take yet
// keep trying. The process is stopped when this is destroyed. Not thread-safe.
class StallingPeers {
 public:
  // To 127.0.0.1:`port`.
  static std::unique_ptr<StallingPeers> tcp(std::uint16_t port, std::size_t count,
                                            const std::string& partial);
  // To the Unix socket at `path`.
  static std::unique_ptr<StallingPeers> unix_socket(const std::filesystem::path& path,
                                                    std::size_t count, const std::string& partial);
  ~StallingPeers();
  StallingPeers(const StallingPeers&) = delete;
  StallingPeers& operator=(const StallingPeers&) = delete;

  // Lets them connect.
  void start();

  // Waits until every connection has been tried once (those the backlog took are connected);
  // false after `limit`.
  bool wait_started(std::chrono::milliseconds limit);
  // Waits until every connection is connected and has sent its bytes; false after `limit`.
  bool wait_sent(std::chrono::milliseconds limit);
  // Waits until the server has closed every connection; false after `limit`.
  bool wait_closed(std::chrono::milliseconds limit);
  // Connections on which the server sent any byte before it closed them (once all are closed).
  std::size_t answered() const { return answered_; }
  // The first failure the peers reported (a refused connection, say); empty when none.
  const std::string& failure() const { return failure_; }

 private:
  explicit StallingPeers(std::unique_ptr<Child> child);
  bool wait_for(const std::string& word, std::chrono::milliseconds limit);

  std::unique_ptr<Child> child_;
  bool started_ = false;
  bool sent_ = false;
  bool closed_ = false;
  std::size_t answered_ = 0;
  std::string failure_;
};

// User and system CPU time this process has used so far, all threads.
std::chrono::microseconds process_cpu_time();
// The same without the calling thread's own: what a test thread that watches the process (and
// lists its descriptors, say) leaves out of the figure.
std::chrono::microseconds process_cpu_time_but_caller();

// Descriptors this process has open now.
std::size_t open_descriptors();

// Lowers this process's soft limit of open descriptors so that exactly `spare` more can be opened
// (free numbers below the highest open one are taken first), for as long as it lives; the old
// limit comes back when it goes. Everything the test needs meanwhile must be opened before
// (listing /proc/self/fd needs one too).
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(std::size_t spare);
  ~DescriptorSqueeze();
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;
  // Gives the old limit back now.
  void release();

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool held_ = false;
};

// What a server's accept loop cost while it ran out of descriptors: `peers` (made before, as
// nothing may open a descriptor while they are squeezed) connect with only `spare` descriptors
// free, each freeing its own at the server's time limit, so the accepts between fail for lack
// of descriptors. Prints the figure under `label`.
struct SqueezedDrain {
  bool drained = false;         // the server closed every peer within a minute
  std::int64_t cpu_us = 0;      // the process's CPU time meanwhile, the caller's thread left out
  std::int64_t wall_us = 0;
};
SqueezedDrain drain_out_of_descriptors(StallingPeers& peers, std::size_t spare,
                                       const std::string& label);

}  // namespace zc_test
