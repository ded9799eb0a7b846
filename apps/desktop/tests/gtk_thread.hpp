#pragma once
// GtkThread: GTK running on a UI thread of its own inside a private DesktopSession, one for the
// whole test program. Tests hand work to the UI thread with run(). At exit the UI thread's loop
// ends and the thread is joined before the session's servers stop: GDK ends the process when its
// X connection breaks under a running loop.
#include <gtk/gtk.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "zc_test/desktop_session.hpp"

namespace harkwell_desktop::testing {

class GtkThread {
 public:
  // The process's UI thread, started on first use; null when no X server or GTK could start
  // (the caller skips).
  static GtkThread* get() {
    static GtkThread* t = start();
    return t;
  }

  zc_test::DesktopSession& session() { return *session_; }

  // Runs `fn` on the UI thread and returns its result or rethrows its exception.
  template <class F>
  auto run(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    struct Job {
      F fn;
      std::promise<R> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Job> job(static_cast<Job*>(p));
          try {
            if constexpr (std::is_void_v<R>) {
              job->fn();
              job->done.set_value();
            } else {
              job->done.set_value(job->fn());
            }
          } catch (...) {
            job->done.set_exception(std::current_exception());
          }
          return G_SOURCE_REMOVE;
        },
        job);
    return future.get();
  }

 private:
  static GtkThread* start() {
    auto* t = new GtkThread();
    try {
      t->session_ = std::make_unique<zc_test::DesktopSession>();
    } catch (const std::exception&) {
      return nullptr;
    }
    t->session_->apply();
    std::promise<bool> started;
    auto ok = started.get_future();
    t->ui_ = std::thread([t, &started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      t->loop_ = g_main_loop_new(nullptr, FALSE);
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &started);
      g_main_loop_run(t->loop_);
    });
    if (!ok.get()) {
      t->ui_.join();
      return nullptr;
    }
    std::atexit([] {
      GtkThread* t = get();
      g_main_context_invoke(
          nullptr,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          t->loop_);
      t->ui_.join();
      t->session_.reset();
    });
    return t;
  }

  std::unique_ptr<zc_test::DesktopSession> session_;
  std::thread ui_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace harkwell_desktop::testing
