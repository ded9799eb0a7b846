#pragma once
// Starting and stopping the programs that tests run beside themselves (servers, players,
// clients). Every program started here ends with the process that started it, however that
// process ends (a return from main, exit(), a crash, an abort, SIGKILL; also an exec): it is
// killed when this process goes. Safe to call from any thread.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zc_test::process {

// Starts argv[0] (searched on this process's PATH unless it holds a '/') with `envp`, standard
// input from `in_fd` and standard output and error on `out_fd` and `err_fd`; -1 gives /dev/null
// for any of them, so nothing reaches this process's own output unless passed on purpose. Of
// this process's other descriptors only those in `keep` (each >= 3, under the same number) reach
// the program. The program receives SIGKILL when this process ends. Throws std::runtime_error
// when the program cannot be found or started; the caller owns (and reaps) the returned pid.
pid_t spawn(const std::vector<std::string>& argv, char** envp, int out_fd, int err_fd,
            int in_fd = -1, const std::vector<int>& keep = {});
// Sends SIGTERM, waits at most 2 s, then SIGKILL; reaps it. Nothing for pid <= 0.
void stop(pid_t pid);
// Sends SIGKILL at once and reaps it, as a crash would end it. Nothing for pid <= 0.
void kill_now(pid_t pid);
// This process's environment with XDG_RUNTIME_DIR and HOME set to `dir`, the variables named in
// `drop` left out and `extra` ("NAME=value") added.
std::vector<std::string> environment_in(const std::filesystem::path& dir,
                                        const std::vector<std::string>& drop,
                                        const std::vector<std::string>& extra);
// Null-terminated pointers into `text`, for spawn.
std::vector<char*> pointers(std::vector<std::string>& text);
// Starts a daemon with its standard output and error appended to `log`.
pid_t start_logged(const std::vector<std::string>& argv, std::vector<std::string>& env,
                   const std::filesystem::path& log);

}  // namespace zc_test::process
