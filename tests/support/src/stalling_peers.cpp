/*
 * Opens many connections that send a partial request and then stall, and measures how a server
 * copes, also when descriptors run short. The connections live in a Python child process, so they
 * use none of this process's descriptors. The child is started first but connects only after
 * start(); its progress comes back as lines, which the waiting functions turn into flags. The
 * descriptor squeeze lowers this process's own limit, and the drain function combines it with the
 * peers and the CPU clocks.
 */
#include "zc_test/stalling_peers.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "zc_test/sound_server.hpp"

namespace zc_test {

namespace {

// The peers. argv: "tcp" PORT | "unix" PATH, then COUNT and the bytes to send in hex. They
// connect once a line comes on standard input. Prints "started" once every connection has been
// tried, "sent" once all have sent their bytes, and "closed N" once the server has closed all of
// them, N being how many got any byte first; a failure prints "failed <what>" and ends it. It
// ends as well when its standard input ends.
constexpr const char* kScript = R"py(
import errno, os, resource, select, socket, sys

kind, where, count, partial = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != resource.RLIM_INFINITY and soft < count + 64:
    want = count + 64 if hard == resource.RLIM_INFINITY else min(count + 64, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
family = socket.AF_INET if kind == "tcp" else socket.AF_UNIX
address = ("127.0.0.1", int(where)) if kind == "tcp" else where

def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

if not sys.stdin.readline():
    sys.exit(0)
poller = select.poll()
poller.register(sys.stdin.fileno(), select.POLLIN)
peers = {}      # fd -> [socket, state, answered]
waiting = []    # Unix sockets whose backlog was full: tried again
sent = closed = answered = 0

def connected(peer):
    global sent
    sock = peer[0]
    try:
        sock.send(partial)
    except OSError:
        pass
    peer[1] = "sent"
    poller.modify(sock.fileno(), select.POLLIN)
    sent += 1
    if sent == count:
        say("sent")

def try_connect(peer):
    sock = peer[0]
    err = sock.connect_ex(address)
    if err == 0:
        poller.register(sock.fileno(), select.POLLIN)
        connected(peer)
    elif err == errno.EINPROGRESS:
        poller.register(sock.fileno(), select.POLLOUT)
    elif err == errno.EAGAIN:
        waiting.append(peer)
    else:
        say("failed connect: " + os.strerror(err))
        sys.exit(1)

for _ in range(count):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setblocking(False)
    peer = [sock, "connecting", False]
    peers[sock.fileno()] = peer
    try_connect(peer)
say("started")
if count == 0:
    say("sent")

while closed < count:
    for fd, events in poller.poll(20 if waiting else 1000):
        if fd == sys.stdin.fileno():
            sys.exit(0)
        peer = peers[fd]
        sock = peer[0]
        if peer[1] == "connecting":
            err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                say("failed connect: " + os.strerror(err))
                sys.exit(1)
            connected(peer)
            continue
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if data:
            peer[2] = True
            continue
        poller.unregister(fd)
        closed += 1
        answered += 1 if peer[2] else 0
        del peers[fd]
        sock.close()
    retry, waiting[:] = list(waiting), []
    for peer in retry:
        try_connect(peer)
say("closed %d" % answered)
)py";

// Lets any bytes, zero and line ends included, pass through a command-line argument; "G\r" becomes
// "470d". The loop variable is unsigned because a negative char would index before the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The order after the script must match its sys.argv[1] to [4]. The input pipe is both the start
// signal and a lifeline: when it closes, the script ends. With standard error joined in, a Python
// traceback reaches wait_for() as an unexpected line and counts as a failure.
std::unique_ptr<Child> start_peers(const std::string& kind, const std::string& where,
                                   std::size_t count, const std::string& partial) {
  return std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", "-c", kScript, kind, where,
                               std::to_string(count), hex(partial)},
      /*read_output=*/true, /*write_input=*/true,
      /*errors_too=*/true);
}

std::chrono::microseconds to_micros(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

}  // namespace

std::unique_ptr<StallingPeers> StallingPeers::tcp(std::uint16_t port, std::size_t count,
                                                  const std::string& partial) {
  return std::unique_ptr<StallingPeers>(
      new StallingPeers(start_peers("tcp", std::to_string(port), count, partial)));
}

std::unique_ptr<StallingPeers> StallingPeers::unix_socket(const std::filesystem::path& path,
                                                          std::size_t count,
                                                          const std::string& partial) {
  return std::unique_ptr<StallingPeers>(
      new StallingPeers(start_peers("unix", path.string(), count, partial)));
}

StallingPeers::StallingPeers(std::unique_ptr<Child> child) : child_(std::move(child)) {}

StallingPeers::~StallingPeers() = default;

// Call this once: after the first line, the script exits as soon as its input has anything more to
// read.
void StallingPeers::start() {
  child_->write("go\n");
}

// Reads lines until the wanted state is reached, noting every state passed on the way. The flags
// are needed because lines can come in another order than the waits: when Unix sockets connect at
// once, "sent" is printed before "started". A state already reached still returns true after a
// failure; for the others a failure is final.
bool StallingPeers::wait_for(const std::string& word, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (word == "started" && started_) return true;
    if (word == "sent" && sent_) return true;
    if (word == "closed" && closed_) return true;
    if (!failure_.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto line = child_->read_line(left);
    if (!line) {
      // No line can also mean that the time ran out, which the next round finds out; only an ended
      // output is a failure.
      if (child_->output_ended()) failure_ = "the peers ended";
      continue;
    }
    if (*line == "started") {
      started_ = true;
    } else if (*line == "sent") {
      sent_ = true;
    } else if (line->rfind("closed ", 0) == 0) {
      closed_ = true;
      // Seven characters precede the number: "closed 12" gives 12.
      answered_ = std::stoul(line->substr(7));
    } else {
      // Any other line, be it "failed ..." or an interpreter error, is kept as the reason.
      failure_ = *line;
    }
  }
}

bool StallingPeers::wait_started(std::chrono::milliseconds limit) {
  return wait_for("started", limit);
}
bool StallingPeers::wait_sent(std::chrono::milliseconds limit) {
  return wait_for("sent", limit);
}
bool StallingPeers::wait_closed(std::chrono::milliseconds limit) {
  return wait_for("closed", limit);
}

// User plus system time of all threads, including those that have ended.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return to_micros(usage.ru_utime) + to_micros(usage.ru_stime);
}

// Leaves out the calling thread, so that a test's own waiting and reading is not counted. Two
// readings can be subtracted only if the same thread took both.
std::chrono::microseconds process_cpu_time_but_caller() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return process_cpu_time() - to_micros(usage.ru_utime) - to_micros(usage.ru_stime);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own
}

// The limit bounds descriptor numbers, not how many are open, so gaps below the highest number
// must be filled first. With 0-3 and 5 open, the listing itself takes 4 and the highest is 5; the
// loop then fills 4, gets 6 and closes it. With `spare` 2 the limit becomes 8, leaving just 6 and
// 7. Other threads must not open or close descriptors meanwhile, or the count is off.
DescriptorSqueeze::DescriptorSqueeze(std::size_t spare) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  // Free numbers below the highest are taken, so that exactly `spare` remain.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open /dev/null");
    // open() returns the lowest free number, so the first one above the highest proves that no gap
    // is left.
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers_.push_back(fd);
  }
  rlimit lowered = saved_;
  // Only the soft limit is lowered; the hard one stays, so release() can raise it again without
  // privileges.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  held_ = true;
}

DescriptorSqueeze::~DescriptorSqueeze() {
  release();
}

// May be called early and again by the destructor; the flag makes the second call do nothing.
void DescriptorSqueeze::release() {
  if (!held_) return;
  ::setrlimit(RLIMIT_NOFILE, &saved_);
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  held_ = false;
}

// The peers' process must exist before this call, as it does once a StallingPeers object is made:
// its pipes are then already open and the lowered limit does not reach it. Both clocks start
// before the peers connect and are read after all are closed or 60 s have passed, in which case
// `drained` is false.
SqueezedDrain drain_out_of_descriptors(StallingPeers& peers, std::size_t spare,
                                       const std::string& label) {
  DescriptorSqueeze squeeze(spare);
  const auto cpu_before = process_cpu_time_but_caller();
  const auto wall_before = std::chrono::steady_clock::now();
  peers.start();
  SqueezedDrain out;
  out.drained = peers.wait_closed(std::chrono::seconds(60));
  out.cpu_us = (process_cpu_time_but_caller() - cpu_before).count();
  out.wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - wall_before)
                    .count();
  // Lifted once the figures are taken, so restoring is not measured.
  squeeze.release();
  // 250000 us of CPU over 2500000 us prints as 250 ms over 2.50 s.
  std::printf("%s, out of descriptors: CPU %.0f ms over %.2f s\n", label.c_str(),
              static_cast<double>(out.cpu_us) / 1000, static_cast<double>(out.wall_us) / 1e6);
  return out;
}

}  // namespace zc_test
