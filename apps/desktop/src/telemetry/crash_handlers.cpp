#include "crash_handlers.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "harkwell_desktop/telemetry/diagnostics.hpp"

namespace harkwell_desktop::telemetry::crash {

namespace {

constexpr char kMagic[] = "harkwell-crash 1\n";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handlers need is prepared here at install time: they may not allocate.
char g_path[PATH_MAX];
char g_header[1024];  // magic, release and environment lines
std::size_t g_header_len = 0;
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[std::size(kSignals)];
std::terminate_handler g_previous_terminate = nullptr;
alignas(16) char g_alt_stack[64 * 1024];

void put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) {
  put(fd, s, std::strlen(s));
}

void put_number(int fd, long long v) {
  char buf[24];
  char* p = buf + sizeof buf;
  const bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : v;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  put(fd, p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// A report of a run whose diagnostics are known to be off never leaves the machine: not written.
bool may_write() {
  return !(diagnostics_settled() && !DIAGNOSTICS_ENABLED.load(std::memory_order_relaxed));
}

void write_pending(const char* mechanism, const char* type, const char* value) {
  const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  put(fd, g_header, g_header_len);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "time=");
  put_number(fd, now.tv_sec);
  put(fd, "\nmechanism=");
  put(fd, mechanism);
  put(fd, "\ntype=");
  put(fd, type);
  put(fd, "\nvalue=");
  // An exception's message is cut: it is a report, not a log.
  put(fd, value, ::strnlen(value, 1024));
  ::close(fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void on_fatal_signal(int sig) {
  if (!g_written.exchange(true) && may_write()) {
    const char* name = signal_name(sig);
    char value[64] = "Fatal signal ";
    std::strncat(value, name, sizeof value - std::strlen(value) - 1);
    write_pending("signalhandler", name, value);
  }
  // Die of the same signal: the default action runs once the handler returns (or at once for a
  // signal raised by this call, which stays blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  if (!g_written.exchange(true) && may_write()) {
    const char* what = "terminate called without an active exception";
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
        what = "exception of unknown type";
      }
    }
    write_pending("terminate", "uncaught exception", what);
  }
  std::abort();
}

void copy_line(std::string& header, const char* key, const std::string& value) {
  header += key;
  for (char c : value) header += (c == '\n' || c == '\r') ? ' ' : c;
  header += '\n';
}

}  // namespace

std::filesystem::path pending_file(const std::filesystem::path& data_dir) {
  return data_dir / "crash-report.pending";
}

void install(const std::filesystem::path& file, const std::string& release,
             const std::string& environment) {
  uninstall();
  const std::string path = file.string();
  if (path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  std::string header = kMagic;
  copy_line(header, "release=", release);
  copy_line(header, "environment=", environment);
  if (header.size() > sizeof g_header) return;
  std::memcpy(g_header, header.data(), header.size());
  g_header_len = header.size();
  g_written.store(false);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  (void)::sigaltstack(&alt, nullptr);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  g_installed.store(true);
}

void uninstall() {
  if (!g_installed.exchange(false)) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  std::set_terminate(g_previous_terminate);
}

std::optional<nlohmann::json> read_pending_report(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.starts_with(kMagic)) return std::nullopt;
  std::string release, environment, mechanism, type, value;
  long long time = 0;
  std::size_t pos = sizeof kMagic - 1;
  while (pos < text.size()) {
    const auto eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    const std::string key = text.substr(pos, eq - pos);
    if (key == "value") {  // the last field, running to the end
      value = text.substr(eq + 1);
      break;
    }
    auto end = text.find('\n', eq);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(eq + 1, end - eq - 1);
    if (key == "release")
      release = field;
    else if (key == "environment")
      environment = field;
    else if (key == "mechanism")
      mechanism = field;
    else if (key == "type")
      type = field;
    else if (key == "time")
      time = std::atoll(field.c_str());
    pos = end + 1;
  }
  if (type.empty()) return std::nullopt;
  nlohmann::json report = {
      {"level", "fatal"},
      {"exception",
       {{"values",
         nlohmann::json::array({{{"type", type},
                                 {"value", value},
                                 {"mechanism", {{"type", mechanism}, {"handled", false}}}}})}}}};
  if (!release.empty()) report["release"] = release;
  if (!environment.empty()) report["environment"] = environment;
  if (time > 0) report["timestamp"] = time;
  return report;
}

}  // namespace harkwell_desktop::telemetry::crash
