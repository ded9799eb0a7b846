#include "zc_capture_macos/app_list.hpp"

#include <algorithm>
#include <future>
#include <map>

#include "bundles.hpp"
#include "desktop_entries.hpp"
#include "identity_cache.hpp"
#include "proc_info.hpp"

namespace zc_capture_macos {

nlohmann::json AppAudioInfo::to_value() const {
  return zc_core::json::to_value(*this);
}

namespace capture {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::vector<AppAudioInfo> list_apps(const Platform& platform) {
  using namespace grouping;
  // The sound server answers while the proc tree is scanned: the two waits overlap.
  auto asked = std::async(std::launch::async, [audio = platform.audio] {
    return audio->process_objects();
  });
  const Sources& sources = *platform.sources;
  const std::int32_t self = platform.self_pid;
  // Processes the program started, read once per listing.
  std::map<std::int32_t, bool> started_known;
  auto started_by_us = [&](std::int32_t pid) {
    auto [it, added] = started_known.try_emplace(pid, false);
    if (added) it->second = detail::descends_from(sources, pid, self);
    return it->second;
  };
  // A process the program started is its own (its web view's, whose playback is the page's)
  // unless it is an application of its own that the program opened: one that goes by no
  // application, or by one at or above the program (the terminal it runs in), is ours.
  auto ours = [&](std::int32_t pid, const AppIdentity& id) {
    if (pid == self || id.pid == self) return true;
    if (!platform.own_children || !started_by_us(pid)) return false;
    return !id.bundle_path || !started_by_us(id.pid);
  };
  detail::UnitIndex units(sources);
  const std::vector<detail::RunningApp> running_apps = detail::running_apps(sources, units);
  std::vector<ProcessObjectInfo> objects;
  try {
    objects = asked.get();
  } catch (const PlatformError& e) {
    throw zc_core::Error(std::string("process list: ") + e.what());
  }
  std::map<std::string, AppAudioInfo> apps;

  for (const detail::RunningApp& running : running_apps) {
    if (running.pid < 1 || running.pid == self) continue;
    const detail::Bundle& b = running.bundle;
    AppAudioInfo info;
    info.app_id = b.id ? *b.id : b.path;
    info.bundle_id = b.id;
    info.name = b.name ? *b.name : info.app_id;
    info.bundle_path = b.path;
    info.pids = {running.pid};
    apps.emplace(info.app_id, std::move(info));
  }

  detail::IdentityCache& identities = sources.identities();
  const std::uint64_t entries_generation = sources.entries().generation();
  std::vector<std::int32_t> seen;
  for (const ProcessObjectInfo& object : objects) {
    if (object.pid < 1 || object.pid == self) continue;
    seen.push_back(object.pid);
    const detail::KnownProcess known =
        identities.lookup(object.pid, sources, units, entries_generation);
    if (is_ignored(known.name.value_or(""))) continue;
    const AppIdentity& id = known.identity;
    if (ours(object.pid, id)) continue;
    if (!id.bundle_path && !object.running_output && !object.running_input) continue;
    auto it = apps.find(id.app_id);
    if (it == apps.end()) {
      AppAudioInfo info;
      info.app_id = id.app_id;
      info.bundle_id = id.bundle_id;
      // A process outside any application goes by the name it gave the sound server.
      info.name = !id.bundle_path && !object.name.empty() ? object.name : id.name;
      info.bundle_path = id.bundle_path;
      it = apps.emplace(id.app_id, std::move(info)).first;
    }
    it->second.pids.push_back(object.pid);
    it->second.process_objs.push_back(object.id);
    it->second.is_emitting = it->second.is_emitting || object.running_output;
    it->second.is_recording = it->second.is_recording || object.running_input;
  }

  std::sort(seen.begin(), seen.end());
  identities.forget_gone(sources, seen);

  std::vector<AppAudioInfo> list;
  list.reserve(apps.size());
  for (auto& [app_id, info] : apps) {
    std::sort(info.pids.begin(), info.pids.end());
    info.pids.erase(std::unique(info.pids.begin(), info.pids.end()), info.pids.end());
    std::sort(info.process_objs.begin(), info.process_objs.end());
    list.push_back(std::move(info));
  }
  std::stable_sort(list.begin(), list.end(), [](const AppAudioInfo& a, const AppAudioInfo& b) {
    if (a.is_emitting != b.is_emitting) return a.is_emitting;
    return lower_ascii(a.name) < lower_ascii(b.name);
  });
  return list;
}

std::vector<AppAudioInfo> list_apps() {
  return capture::list_apps(default_platform());
}

std::optional<AppAudioInfo> find_app(const Platform& platform, const std::string& app_id) {
  for (AppAudioInfo& app : capture::list_apps(platform)) {
    if (app.app_id == app_id) return std::move(app);
  }
  return std::nullopt;
}

std::optional<AppAudioInfo> find_app(const std::string& app_id) {
  return find_app(default_platform(), app_id);
}

}  // namespace capture

std::vector<AppAudioInfo> list_apps(const Platform& platform) {
  return capture::list_apps(platform);
}
std::vector<AppAudioInfo> list_apps() {
  return capture::list_apps();
}

}  // namespace zc_capture_macos
