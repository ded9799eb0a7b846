#pragma once
// A fixture proc tree and application folder in a temporary directory: processes with their
// executable, name, parent, start time, cgroup line and Flatpak sandbox; desktop entries.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_test {

namespace fs = std::filesystem;

// A process of the fixture tree: FixtureProc(pid, name, executable), then what differs.
struct FixtureProc {
  FixtureProc(std::int32_t pid, std::string comm, std::string exe)
      : pid(pid), comm(std::move(comm)), exe(std::move(exe)) {}
  FixtureProc& parent(std::int32_t p) { return ppid = p, *this; }
  FixtureProc& in(std::string path) { return cgroup = std::move(path), *this; }
  FixtureProc& started(std::uint64_t ticks) { return start = ticks, *this; }
  FixtureProc& command(std::string argv0) { return cmdline = std::move(argv0), *this; }
  FixtureProc& flatpak(std::string info) { return flatpak_info = std::move(info), *this; }

  std::int32_t pid;
  std::int32_t ppid = 1;
  std::string comm;
  std::string exe;                          // the target of <pid>/exe; need not exist
  std::string cgroup = "/";                 // the unified hierarchy's path
  std::uint64_t start = 1000;               // start time in ticks
  std::string cmdline;                      // argv[0] only
  std::optional<std::string> flatpak_info;  // contents of <pid>/root/.flatpak-info
};

class FixtureTree {
 public:
  FixtureTree() {
    char pattern[] = "/tmp/zc-capture-fixture-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(proc());
    fs::create_directories(apps());
    sources_ = std::make_shared<zc_capture_macos::grouping::Sources>(proc(),
                                                                     std::vector<fs::path>{apps()});
  }
  ~FixtureTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  fs::path proc() const { return root_ / "proc"; }
  fs::path apps() const { return root_ / "applications"; }
  std::shared_ptr<const zc_capture_macos::grouping::Sources> sources() const { return sources_; }
  const zc_capture_macos::grouping::Sources& src() const { return *sources_; }

  void add(const FixtureProc& p) {
    const fs::path dir = proc() / std::to_string(p.pid);
    fs::create_directories(dir);
    fs::create_symlink(p.exe, dir / "exe");
    std::ofstream(dir / "comm") << p.comm << "\n";
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") S " << p.ppid
                                << " 0 0 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << p.start
                                << " 0 0\n";
    std::ofstream(dir / "cgroup") << "1:name=systemd:" << p.cgroup << "\n0::" << p.cgroup << "\n";
    std::ofstream(dir / "cmdline") << (p.cmdline.empty() ? p.exe : p.cmdline) << '\0';
    if (p.flatpak_info) {
      fs::create_directories(dir / "root");
      std::ofstream(dir / "root" / ".flatpak-info") << *p.flatpak_info;
    }
  }

  // The process ends: its folder goes.
  void remove(std::int32_t pid) { fs::remove_all(proc() / std::to_string(pid)); }

  // apps/<id>.desktop with Type=Application and the given lines.
  void entry(const std::string& id, const std::string& lines) {
    std::ofstream(apps() / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << lines;
  }
  std::string entry_path(const std::string& id) const {
    return (apps() / (id + ".desktop")).string();
  }

 private:
  fs::path root_;
  std::shared_ptr<zc_capture_macos::grouping::Sources> sources_;
};

}  // namespace zc_capture_test
