#pragma once
// The real desktop in the benchmark's process: a Desktop (window "main", web view, forwarder)
// set up over a real engine with the in-process capture and offline settings in a temporary
// data folder, its page ready for commands. Made and destroyed on a thread other than the UI
// thread.
#include <memory>

#include "harkwell_desktop/main/desktop.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell_bench {

class DesktopHost {
 public:
  DesktopHost();
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  WebKitWebView* view() const;
  zc_engine::Engine& engine() const { return *engine_; }

 private:
  zc_test::TempDir dir_;
  zc_runtime::Runtime rt_;
  std::shared_ptr<zc_test::InProcessCapture> capture_;
  std::shared_ptr<harkwell_desktop::account::AccountClient> account_;
  std::unique_ptr<harkwell_desktop::main::Desktop> desktop_;
  std::shared_ptr<zc_engine::Engine> engine_;
};

}  // namespace shell_bench
