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

using grouping::AppIdentity;

// Which application each of the sound server's process objects belongs to, for one listing:
// what it reads of a process (whether the program started it) it reads once.
class ObjectOwners {
 public:
  ObjectOwners(const Platform& platform, grouping::detail::UnitIndex& units)
      : platform_(platform),
        units_(units),
        generation_(platform.sources->entries().generation()) {}

  // The application `object` is listed under, or none: the program's own processes and those it
  // started (unless an application of their own that it opened), system processes, and a process
  // outside any application that neither plays nor records are not listed.
  std::optional<AppIdentity> of(const ProcessObjectInfo& object) {
    using namespace grouping;
    if (object.pid < 1 || object.pid == platform_.self_pid) return std::nullopt;
    seen_.push_back(object.pid);
    detail::KnownProcess known =
        platform_.sources->identities().lookup(object.pid, *platform_.sources, units_, generation_);
    if (is_ignored(known.name.value_or(""))) return std::nullopt;
    if (ours(object.pid, known.identity)) return std::nullopt;
    if (!known.identity.bundle_path && !object.running_output && !object.running_input) {
      return std::nullopt;
    }
    return std::move(known.identity);
  }

  // Lets the identities of processes no longer seen go.
  void forget_gone() {
    std::sort(seen_.begin(), seen_.end());
    platform_.sources->identities().forget_gone(*platform_.sources, seen_);
  }

 private:
  bool started_by_us(std::int32_t pid) {
    auto [it, added] = started_known_.try_emplace(pid, false);
    if (added) it->second = grouping::detail::descends_from(*platform_.sources, pid,
                                                            platform_.self_pid);
    return it->second;
  }
  // A process the program started is its own (its web view's, whose playback is the page's)
  // unless it is an application of its own that the program opened: one that goes by no
  // application, or by one at or above the program (the terminal it runs in), is ours.
  bool ours(std::int32_t pid, const AppIdentity& id) {
    if (pid == platform_.self_pid || id.pid == platform_.self_pid) return true;
    if (!platform_.own_children || !started_by_us(pid)) return false;
    return !id.bundle_path || !started_by_us(id.pid);
  }

  const Platform& platform_;
  grouping::detail::UnitIndex& units_;
  const std::uint64_t generation_;
  std::map<std::int32_t, bool> started_known_;
  std::vector<std::int32_t> seen_;
};

void add_object(AppAudioInfo& info, const ProcessObjectInfo& object) {
  info.pids.push_back(object.pid);
  info.process_objs.push_back(object.id);
  info.is_emitting = info.is_emitting || object.running_output;
  info.is_recording = info.is_recording || object.running_input;
}

void put_in_order(AppAudioInfo& info) {
  std::sort(info.pids.begin(), info.pids.end());
  info.pids.erase(std::unique(info.pids.begin(), info.pids.end()), info.pids.end());
  std::sort(info.process_objs.begin(), info.process_objs.end());
}

std::vector<ProcessObjectInfo> objects_of(std::future<std::vector<ProcessObjectInfo>>& asked) {
  try {
    return asked.get();
  } catch (const PlatformError& e) {
    throw zc_core::Error(std::string("process list: ") + e.what());
  }
}

std::future<std::vector<ProcessObjectInfo>> ask_objects(const Platform& platform) {
  return std::async(std::launch::async, [audio = platform.audio] {
    return audio->process_objects();
  });
}

}  // namespace

std::vector<AppAudioInfo> list_apps(const Platform& platform) {
  using namespace grouping;
  // The sound server answers while the proc tree is scanned: the two waits overlap.
  auto asked = ask_objects(platform);
  const Sources& sources = *platform.sources;
  const std::int32_t self = platform.self_pid;
  detail::UnitIndex units(sources);
  const std::vector<detail::RunningApp> running_apps = detail::running_apps(sources, units);
  const std::vector<ProcessObjectInfo> objects = objects_of(asked);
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

  ObjectOwners owners(platform, units);
  for (const ProcessObjectInfo& object : objects) {
    const std::optional<AppIdentity> id = owners.of(object);
    if (!id) continue;
    auto it = apps.find(id->app_id);
    if (it == apps.end()) {
      AppAudioInfo info;
      info.app_id = id->app_id;
      info.bundle_id = id->bundle_id;
      // A process outside any application goes by the name it gave the sound server.
      info.name = !id->bundle_path && !object.name.empty() ? object.name : id->name;
      info.bundle_path = id->bundle_path;
      it = apps.emplace(id->app_id, std::move(info)).first;
    }
    add_object(it->second, object);
  }
  owners.forget_gone();

  std::vector<AppAudioInfo> list;
  list.reserve(apps.size());
  for (auto& [app_id, info] : apps) {
    put_in_order(info);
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

AppWatch::AppWatch(Platform platform, std::string app_id)
    : platform_(std::move(platform)), app_id_(std::move(app_id)) {}

std::optional<AppAudioInfo> AppWatch::list() {
  last_ = find_app(platform_, app_id_);
  alive_.clear();
  if (last_) {
    for (const std::int32_t pid : last_->pids) {
      if (const auto st = grouping::detail::read_stat(*platform_.sources, pid)) {
        alive_.emplace_back(pid, st->start_time);
      }
    }
  }
  return last_;
}

std::optional<AppAudioInfo> AppWatch::look() {
  if (!last_) return list();
  auto asked = ask_objects(platform_);
  grouping::detail::UnitIndex units(*platform_.sources);
  ObjectOwners owners(platform_, units);
  AppAudioInfo info = *last_;
  info.pids.clear();
  info.process_objs.clear();
  info.is_emitting = info.is_recording = false;
  for (const ProcessObjectInfo& object : objects_of(asked)) {
    const std::optional<AppIdentity> id = owners.of(object);
    if (id && id->app_id == app_id_) add_object(info, object);
  }
  owners.forget_gone();
  // The processes seen last, while they run, are still the application's.
  std::erase_if(alive_, [&](const std::pair<std::int32_t, std::uint64_t>& known) {
    const auto st = grouping::detail::read_stat(*platform_.sources, known.first);
    return !st || st->start_time != known.second;
  });
  if (info.process_objs.empty() && alive_.empty()) return list();
  for (const auto& known : alive_) info.pids.push_back(known.first);
  put_in_order(info);
  last_ = info;
  return info;
}

}  // namespace capture

std::vector<AppAudioInfo> list_apps(const Platform& platform) {
  return capture::list_apps(platform);
}
std::vector<AppAudioInfo> list_apps() {
  return capture::list_apps();
}

}  // namespace zc_capture_macos
