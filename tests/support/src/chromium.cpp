/*
 * Runs headless Chromium with a test extension and lets a test drive it by JSON commands. The
 * constructor starts a local HttpServer, writes its URL into a copy of the extension, spawns the
 * browser and waits for the extension to report in. From then on call() queues a command, GET
 * /next hands it out, and POST /result brings back the answer under the same sequence number. The
 * route handlers run on the server's thread, so the queue, the results and the extension id are
 * shared under mutex_, and changed_ wakes the waiting caller.
 */
#include "zc_test/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "zc_test/process.hpp"

namespace zc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const HeaderList kCors = {{"Access-Control-Allow-Origin", "*"}};

// Waits for `pid` (our child) to exit within `limit`; true when it did (and it is reaped).
bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd turns readable when the process exits, which gives poll a way to wait with a time
  // limit; waitpid has none.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    // Zero means the limit passed. The child is then not reaped and is still the caller's to kill.
    if (ready <= 0) return false;
  }
  return ::waitpid(pid, nullptr, 0) == pid;
}

}  // namespace

// An empty path means that no launcher is installed; the constructor turns that into an exception.
fs::path chromium_launcher() {
  const fs::path launcher = "/usr/bin/chromium";
  return fs::exists(launcher) ? launcher : fs::path();
}

ChromiumSession::ChromiumSession(const fs::path& home, const fs::path& extension_src,
                                 const std::vector<std::string>& env,
                                 std::chrono::seconds start_limit,
                                 const std::vector<std::string>& flags)
    : home_(home) {
  // Checked before anything is created or started, so a missing browser leaves nothing behind.
  if (chromium_launcher().empty()) throw std::runtime_error("chromium is not installed");
  fs::create_directories(user_data_dir());
  const auto extension = home_ / "extension";
  fs::create_directories(extension);
  fs::copy(extension_src, extension,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  // Both routes are set before the server starts and the browser after it, so the first poll
  // already finds its handler.
  peer_.on("GET", "/next", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (extension_id_.empty()) {
      // The first poll that carries an id marks the extension as started. Everything after "id="
      // is taken, so "id=abc" gives "abc".
      const auto at = request.query.find("id=");
      if (at != std::string::npos) extension_id_ = request.query.substr(at + 3);
      changed_.notify_all();
    }
    // An empty queue is answered at once with "wait" instead of blocking here, because this one
    // server thread also has to receive the results.
    nlohmann::json command = {{"op", "wait"}};
    if (!commands_.empty()) {
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    Reply reply = Reply::json(200, command.dump());
    reply.headers.insert(reply.headers.end(), kCors.begin(), kCors.end());
    return reply;
  });
  peer_.on("POST", "/result", [this](const RecordedRequest& request) {
    // With exceptions turned off, bad JSON gives a discarded value, which fails is_object() below
    // and is ignored.
    auto result = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (result.is_object() && result.contains("seq") && result["seq"].is_number_integer()) {
      // Read before the move on the next line, which empties `result`.
      const int seq = result["seq"].get<int>();
      results_[seq] = std::move(result);
      changed_.notify_all();
    }
    Reply reply = Reply::text(204, "");
    reply.headers = kCors;
    return reply;
  });
  peer_.start();
  // Written after start(), which sets the port in base_url(), and before the spawn, so the
  // extension finds it when it loads.
  std::ofstream(extension / "config.js")
      << "self.ZC_TEST = { peer: \"" << peer_.base_url() << "\" };\n";

  auto vars = process::environment_in(
      home_, {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "CHROME_WRAPPER", "DISPLAY", "WAYLAND_DISPLAY"},
      env);
  auto envp = process::pointers(vars);
  std::vector<std::string> argv = {chromium_launcher().string(),
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-gpu",
                                         "--user-data-dir=" + user_data_dir().string(),
                                         "--load-extension=" + extension.string(),
                                         "--disable-extensions-except=" + extension.string(),
                                         "about:blank"};
  // Inserted before the last element, so the page to open stays at the end, after all the
  // switches.
  argv.insert(argv.end() - 1, flags.begin(), flags.end());
  const int log =
      ::open((home_ / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = process::spawn(argv, envp.data(), log, log);
  ::close(log);

  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, start_limit, [this] { return !extension_id_.empty(); })) {
    // stop() joins the server thread, and a handler there may be waiting for mutex_, so the lock
    // must go first. The call is explicit because a constructor that throws gets no destructor
    // run.
    lock.unlock();
    stop();
    throw std::runtime_error("the test extension did not start; see " +
                             (home_ / "chromium.log").string());
  }
}

ChromiumSession::~ChromiumSession() {
  stop();
}

// The wait releases mutex_, so the handlers can take the command and store its result meanwhile.
// Each caller waits for its own number, so a result for another call does not end the wait.
nlohmann::json ChromiumSession::call(nlohmann::json command, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const int seq = ++next_seq_;
  command["seq"] = seq;
  commands_.push_back(std::move(command));
  if (!changed_.wait_for(lock, limit, [&] { return results_.count(seq) > 0; })) {
    std::ifstream log(home_ / "chromium.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    std::string seen;
    // The polls of /next would drown the rest and are left out of the list, but the total below
    // counts them.
    for (const auto& r : peer_.requests()) {
      if (r.target.rfind("/next", 0) != 0) seen += r.method + " " + r.target + " " + r.body + "\n";
    }
    seen += std::to_string(peer_.request_count()) + " requests\n";
    if (seen.size() > 2000) seen = seen.substr(seen.size() - 2000);
    throw std::runtime_error("the test extension gave no result; requests:\n" + seen +
                             "browser log:\n" + text);
  }
  // Moved out and erased, so results_ does not grow with every call.
  auto result = std::move(results_[seq]);
  results_.erase(seq);
  return result;
}

// Can be called again: pid_ is reset, and HttpServer::stop() returns early when it is not running.
// The browser goes first, so its server is there until it has ended.
void ChromiumSession::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, 30s)) process::kill_now(pid_);
    pid_ = -1;
  }
  peer_.stop();
}

}  // namespace zc_test
