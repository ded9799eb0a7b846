// The desktop program's entry: guard mode, the display, logs, the application configuration,
// crash reports, one instance per data folder, and the event loop.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "harkwell_desktop/main/app_config.hpp"
#include "harkwell_desktop/main/desktop.hpp"
#include "harkwell_desktop/shell/desktop_shell.hpp"
#include "harkwell_desktop/telemetry/log_file.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "harkwell_desktop/updater/app_updater.hpp"
#include "zc_capture_macos/bridge/guard.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_runtime/heap.hpp"
#include "zc_runtime/log.hpp"

#include <spdlog/spdlog.h>

namespace harkwell_desktop::main {

namespace {

constexpr const char* kAppId = "com.harkwell.desktop";

// Builds the application configuration on a thread with an 8 MiB stack. Exits 101 when it
// cannot be built.
AppConfig generate_config() {
  struct Job {
    std::optional<AppConfig> config;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->config = AppConfig::generate();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 job.error.c_str());
    std::_Exit(101);
  }
  return std::move(*job.config);
}

// Takes the data folder's instance lock (run/desktop.lock); -1 when another process holds it.
// The descriptor stays open, and the lock held, for the life of the process.
int lock_data_dir(const std::filesystem::path& data_dir) {
  const auto run_dir = data_dir / "run";
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  ::chmod(run_dir.c_str(), 0700);
  const int fd = ::open((run_dir / "desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return errno == EWOULDBLOCK ? -1 : -2;
  }
  return fd;
}

// Asks the instance that holds the data folder to show its window.
void activate_running_instance() {
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  if (g_application_register(G_APPLICATION(app), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(app)))
    g_application_activate(G_APPLICATION(app));
  g_object_unref(app);
}


struct Program {
  zc_runtime::Runtime* runtime = nullptr;
  std::shared_ptr<account::AccountClient> account;
  std::filesystem::path data_dir;
  std::unique_ptr<Desktop> desktop;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  bool set_up = false;        // the setup hook has finished
  bool quit_pending = false;  // a quit signal came before that
};

gboolean on_quit_signal(gpointer data);
[[noreturn]] void end_process(zc_runtime::Runtime& runtime, int code, Desktop* desktop = nullptr);

// Connects the application's start-up and activation to the program's desktop.
void connect_application(GtkApplication* app, Program* program) {
  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* p = static_cast<Program*>(data);
                     DesktopOptions options;
                     options.data_dir = p->data_dir;
                     options.resource_dir = find_resource_dir();
                     const bool have_resources = options.resource_dir.has_value();
                     if (have_resources)
                       zc_runtime::logger("harkwell_desktop")
                           ->info("resource folder {}", options.resource_dir->string());
                     options.exit = [p](int code) {
                       p->exit_code = code;
                       g_application_quit(G_APPLICATION(p->app));
                     };
                     p->desktop = std::make_unique<Desktop>(GTK_APPLICATION(app), *p->runtime,
                                                            p->account, std::move(options));
                     try {
                       if (!have_resources)
                         throw zc_core::Error("the application's resource folder was not found");
                       p->desktop->setup();
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
                       zc_runtime::logger("harkwell_desktop")
                           ->error("Failed to setup app: {}", e.what());
                       end_process(*p->runtime, 1);
                     }
                     g_application_hold(app);
                     p->set_up = true;
                     if (p->quit_pending) p->desktop->quit();
                   }),
                   program);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* p = static_cast<Program*>(data);
                     if (p->desktop) p->desktop->show();
                   }),
                   program);
}

// The primary application: unique on the session bus unless another data folder's instance
// already owns the name there. Registering starts it up, so it is connected first.
GtkApplication* primary_application(Program* program) {
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  connect_application(app, program);
  g_object_set(app, "register-session", TRUE, nullptr);
  if (g_application_register(G_APPLICATION(app), nullptr, nullptr) &&
      !g_application_get_is_remote(G_APPLICATION(app)))
    return app;
  g_object_unref(app);
  app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
  connect_application(app, program);
  g_object_set(app, "register-session", TRUE, nullptr);
  g_application_register(G_APPLICATION(app), nullptr, nullptr);
  return app;
}

gboolean on_quit_signal(gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->set_up) {
    program->desktop->quit();
  } else {
    program->quit_pending = true;  // quits as soon as the setup hook has finished
  }
  return G_SOURCE_CONTINUE;
}

// Stops the runtime and lets the desktop's engine end (its database closed), but ends the process
// after a short while whatever is still running: the recordings' audio is safe once quitting has
// returned, and later processing is resumed at the next start. After an update the installed
// program takes the process over instead (its descriptors close on exec, the instance lock too).
[[noreturn]] void end_process(zc_runtime::Runtime& runtime, int code, Desktop* desktop) {
  auto stopped = std::async(std::launch::async, [&runtime] {
    try {
      runtime.stop();
    } catch (const std::exception&) {
    }
  });
  // Only a stopped runtime has let go of the engine: its tasks held it.
  if (stopped.wait_for(kRuntimeStopWait) == std::future_status::ready && desktop &&
      !desktop->end_engine(kEngineEndWait))
    zc_runtime::logger("harkwell_desktop")->warn("the engine did not end before the exit");
  const auto next = desktop ? desktop->restart_program() : std::nullopt;
  if (next)
    zc_runtime::logger("harkwell_desktop")->info("starting the updated program {}", next->string());
  spdlog::shutdown();
  std::fflush(nullptr);
  if (next) {
    try {
      updater::exec_program(*next);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Harkwell was updated but could not start again: %s\n", e.what());
      std::_Exit(1);
    }
  }
  std::_Exit(code);
}

}  // namespace

int run(int argc, char** argv) {
  if (auto status = zc_capture_macos::bridge::guard::run_from_args(argc, argv)) return *status;
  zc_runtime::keep_heap_lean();  // it records for hours
  // Without a display variable GDK would still probe (and create its runtime folder): ask first.
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if ((!set("DISPLAY") && !set("WAYLAND_DISPLAY")) || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("harkwell-desktop needs a graphical session: no display could be opened\n",
               stderr);
    return 1;
  }
  auto log_sink = telemetry::install_log_file();
  const AppConfig config = generate_config();
  auto reports = telemetry::start(config.version);

  zc_runtime::Runtime runtime;
  runtime.start();
  Program program;
  program.runtime = &runtime;
  program.data_dir = zc_core::default_data_dir();
  const int lock = lock_data_dir(program.data_dir);
  if (lock == -1) {
    activate_running_instance();
    std::fputs("Harkwell is already running\n", stderr);
    end_process(runtime, 0);
  }
  try {
    program.account = account::AccountClient::create(runtime.executor());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building Harkwell: %s\n", e.what());
    end_process(runtime, 1);
  }

  // The signals are taken over before the application registers: registering runs the setup
  // hook, which shows the window, so a signal from then on must reach the quit path.
  g_unix_signal_add(SIGINT, on_quit_signal, &program);
  g_unix_signal_add(SIGTERM, on_quit_signal, &program);
  program.app = primary_application(&program);
  g_signal_connect(program.app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     on_quit_signal(data);
                   }),
                   &program);

  char* args[] = {argv[0], nullptr};
  g_application_run(G_APPLICATION(program.app), 1, args);
  if (program.desktop) program.desktop->on_exit();
  end_process(runtime, program.exit_code, program.desktop.get());
}

}  // namespace harkwell_desktop::main
