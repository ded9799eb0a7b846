#pragma once
// A private sound server of the kind the test is instantiated with, a platform on it (the
// machine's /proc, the test's own application folder) and helpers to start players and wait for
// the listing to show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_test/sound_server.hpp"

namespace zc_capture_test {

namespace fs = std::filesystem;
using zc_capture_macos::AppAudioInfo;
using zc_capture_macos::Platform;

// Names the instances of a test after the server they run on.
inline std::string server_param_name(const ::testing::TestParamInfo<zc_test::ServerKind>& info) {
  return zc_test::server_name(info.param);
}

// A platform on a server that may not be running yet.
inline Platform platform_on(const fs::path& apps_dir) {
  return Platform{std::make_shared<zc_capture_macos::PulseAudioSystem>(),
                  zc_capture_macos::steady_clock(),
                  std::make_shared<zc_capture_macos::grouping::Sources>(
                      "/proc", std::vector<fs::path>{apps_dir}),
                  zc_capture_macos::granted_permission(), static_cast<std::int32_t>(::getpid())};
}

class PulseTest : public ::testing::TestWithParam<zc_test::ServerKind> {
 protected:
  void SetUp() override {
    server_ = zc_test::make_sound_server(GetParam());
    apps_dir_ = server_->dir() / "applications";
    fs::create_directories(apps_dir_);
    platform_ = platform_on(apps_dir_);
  }
  void TearDown() override {
    platform_ = {};
    server_.reset();
  }

  zc_test::Child play(std::vector<std::string> args) {
    args.insert(args.begin(), zc_test::SoundServer::player().string());
    return zc_test::Child(args, true);
  }

  // Keeps a sink at a short latency with a quiet stream, as a sound card's would be (an idle null
  // sink renders two seconds ahead, and a stream that arrives waits that long). The stream comes
  // from a program of its own, so that it never belongs to an application under test. PipeWire
  // runs its whole graph at the shortest latency a stream asks for: there the keeper asks what a
  // desktop's default period gives (about 20 ms), not 5 ms cycles that a busy machine misses.
  zc_test::Child keep_busy(const std::string& sink) {
    const fs::path keeper = server_->dir() / "keeper";
    if (!fs::exists(keeper)) fs::copy_file("/usr/bin/pacat", keeper);
    const std::string latency = server_->kind() == zc_test::ServerKind::pipewire ? "80" : "20";
    return zc_test::Child({keeper.string(), "--playback", "--raw", "--latency-msec=" + latency,
                           "--device=" + sink, "/dev/zero"});
  }

  // Waits (at most `limit`) for a listed application that satisfies `pred`.
  std::optional<AppAudioInfo> wait_app(const std::function<bool(const AppAudioInfo&)>& pred,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& app : zc_capture_macos::list_apps(platform_)) {
        if (pred(app)) return app;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  std::optional<AppAudioInfo> wait_playing(pid_t pid) {
    return wait_app([pid](const AppAudioInfo& a) {
      return a.is_emitting && std::find(a.pids.begin(), a.pids.end(), pid) != a.pids.end();
    });
  }

  // Polls `done` (every 20 ms) until it holds; false after `limit`.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The names of the sinks that a process's streams play on, one per stream.
  std::vector<std::string> sinks_of(pid_t pid) const {
    std::map<std::string, std::string> names;  // sink index -> name
    std::istringstream sinks(server_->pactl({"list", "short", "sinks"}));
    for (std::string line; std::getline(sinks, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names[index] = name;
    }
    std::vector<std::string> out;
    std::optional<std::string> sink;
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::istringstream inputs(server_->pactl({"list", "sink-inputs"}));
    for (std::string line; std::getline(inputs, line);) {
      if (line.rfind("Sink Input #", 0) == 0) sink.reset();
      if (const auto at = line.find("Sink: "); at != std::string::npos && line.rfind("\t", 0) == 0)
        sink = line.substr(at + 6);
      if (sink && line.find(owner) != std::string::npos) out.push_back(names[*sink]);
    }
    return out;
  }
  // Whether every stream of the process plays on a tap sink of ours (at least one stream).
  bool all_in_tap_sinks(pid_t pid) const {
    const auto sinks = sinks_of(pid);
    return !sinks.empty() && std::all_of(sinks.begin(), sinks.end(), [](const std::string& s) {
      return s.rfind("Harkwell", 0) == 0;
    });
  }
  bool has_tap_sink() const {
    return server_->pactl({"list", "short", "sinks"}).find("Harkwell") != std::string::npos;
  }

  // Writes a desktop entry for the test player into the test's application folder.
  void add_player_entry(const std::string& id, const std::string& name) {
    std::ofstream(apps_dir_ / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name
        << "\nExec=" << zc_test::SoundServer::player().string() << " tone 440\n";
  }

  // Records a source with parec for `seconds`; the samples (mono, 48 kHz). `heard`, when given, is
  // called once the first of them has come.
  std::vector<float> parec(const std::string& source, double seconds,
                           const std::function<void()>& heard = {}) {
    zc_test::Child rec(
        {"sh", "-c",
         "timeout -s INT " + std::to_string(seconds) + " parec --latency-msec=20 -d " + source +
             " --raw --format=float32le --channels=1 --rate=48000 | od -An -v -f"},
        true);
    std::vector<float> out;
    bool told = false;
    while (auto line =
               rec.read_line(std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000))) {
      std::istringstream values(*line);
      for (float v; values >> v;) out.push_back(v);
      if (heard && !out.empty() && !told) {
        told = true;
        heard();
      }
    }
    return out;
  }

  std::unique_ptr<zc_test::SoundServer> server_;
  fs::path apps_dir_;
  Platform platform_;
};

}  // namespace zc_capture_test
