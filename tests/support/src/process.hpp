#pragma once
// Starting and stopping the processes of the private sound servers.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zc_test::process {

// Starts argv[0] (searched on PATH) with `envp`, standard input from `in_fd` (-1: /dev/null) and
// standard output and error on the given descriptors (-1 keeps them). Throws std::runtime_error.
pid_t spawn(const std::vector<std::string>& argv, char** envp, int out_fd, int err_fd,
            int in_fd = -1);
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
// Starts a daemon with its output appended to `log`.
pid_t start_logged(const std::vector<std::string>& argv, std::vector<std::string>& env,
                   const std::filesystem::path& log);

}  // namespace zc_test::process
