/*
 * Assembles a full desktop application inside the benchmark process, with its engine fed by an
 * in-process capture and its network settings blanked. The runtime starts first because the
 * account client and the desktop are built on it; the desktop is then created on the UI thread,
 * and construction ends once its page can receive deliveries. Teardown runs in the opposite
 * direction.
 */
#include "desktop_host.hpp"

#include "harkwell_desktop/platform/keychain.hpp"
#include "harkwell_desktop/shell/web_view.hpp"
#include "ui_host.hpp"

namespace shell_bench {

DesktopHost::DesktopHost()
    : dir_("zc-bench-shell"),
      rt_(zc_runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}),
      capture_(zc_test::InProcessCapture::create(1.0)) {
  auto& ui = UiHost::get();
  rt_.start();
  harkwell_desktop::account::AccountOptions account;
  account.keychain = std::make_shared<harkwell_desktop::platform::MemoryKeychain>();
  account_ = harkwell_desktop::account::AccountClient::create(rt_.executor(), std::move(account));

  harkwell_desktop::main::DesktopOptions options;
  options.data_dir = dir_.path() / "data";
  options.register_native_host = false;
  options.start_bridge = false;
  options.start_updater = false;
  // The desktop decides when to call this. The engine is also kept in `engine_`, so that
  // `engine()` can hand it out; before the call that pointer is null.
  options.start_engine = [this](boost::asio::any_io_executor executor,
                                const std::filesystem::path& dir, zc_core::config::Config config,
                                std::optional<zc_engine::AccountAsr> managed) {
    // Nothing outside the machine is reached.
    config.service.env = "local";
    config.service.local_url = "";
    config.local_asr.online = false;
    zc_engine::EngineOptions engine_options;
    engine_options.capture = capture_;
    engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                  nullptr, nullptr, std::move(managed),
                                                  std::move(engine_options));
    return engine_;
  };
  options.exit = [](int) {};
  ui.run([&] {
    desktop_ = std::make_unique<harkwell_desktop::main::Desktop>(ui.app(), rt_, account_,
                                                                 std::move(options));
    desktop_->setup();
  });
  page_until(view(), "return String(typeof window.__harkwellDeliver === 'function')");
}

DesktopHost::~DesktopHost() {
  // The desktop is destroyed on the UI thread, where it was made, while the runtime it refers to
  // still exists. The engine is ended last.
  UiHost::get().run([this] { desktop_.reset(); });
  rt_.stop();
  zc_engine::end_engine(engine_);
}

WebKitWebView* DesktopHost::view() const { return desktop_->web_view().view(); }

}  // namespace shell_bench
