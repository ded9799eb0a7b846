// The update commands and the log folder. Without an update manager (a build without update
// configuration) the update state is "disabled" and checks and installs do nothing.
#include "harkwell_desktop/logs_folder.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/updater/app_updater.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

boost::asio::awaitable<Answer> check_app_update(Shared shared, Args) {
  if (shared.updater) co_await updater::check_app_update(shared.updater);
  co_return null_answer();
}

boost::asio::awaitable<Answer> install_app_update(Shared shared, Args) {
  if (shared.updater) co_await updater::install_app_update(shared.updater);
  co_return null_answer();
}

Answer app_update_status(const Shared& shared, Args&) {
  if (!shared.updater) return Answer::json(updater::UpdateStatus{}.to_json());
  return Answer::json(updater::app_update_status(*shared.updater));
}

Answer open_logs_folder(const Shared&, Args&) {
  harkwell_desktop::open_logs_folder();
  return null_answer();
}

}  // namespace

void link_update_and_telemetry_commands(Bodies& bodies) {
  bodies.async("check_app_update", check_app_update);
  bodies.async("install_app_update", install_app_update);
  bodies.sync("app_update_status", app_update_status);
  bodies.sync("open_logs_folder", open_logs_folder);
}

}  // namespace harkwell_desktop::main
