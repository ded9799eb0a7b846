#pragma once
// The window's web view: the page's own origin harkwell://app (the embedded interface, served
// with the content security policy), the `ipc` scheme that carries commands from that page
// only, the delivery of UI events in batches, and page channels. Everything here runs on the UI
// thread except where noted.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/ui_events.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GtkWidget GtkWidget;

namespace harkwell_desktop {

inline constexpr std::string_view kPageOrigin = "harkwell://app";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; "
    "media-src 'self' blob:; img-src 'self' blob: data:";
// The largest command body read; the dispatcher refuses anything larger.
inline constexpr std::size_t kMaxCommandBody = 32u << 20;

// Hands one command to the dispatcher; false when the name is not handled.
using CommandDispatch =
    std::function<bool(std::string_view name, std::string_view body, main::Reply reply)>;

class WebView {
 public:
  // Builds the view (in the process's one web context, sandbox on) over `events`. `dispatch` runs
  // every command from the page.
  WebView(std::shared_ptr<UiEvents> events, CommandDispatch dispatch);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* view() const { return view_; }
  // Loads harkwell://app/index.html.
  void load();
  // The page's generation: it changes whenever a new document is committed. Any thread.
  std::uint64_t generation() const { return events_->generation(); }
  // A channel of the current page to the page channel `id`; its sends fail once the page is
  // replaced. Any thread.
  std::shared_ptr<main::Channel> open_channel(std::uint64_t id);
  // Schedules delivery of what is queued (any thread); nothing is delivered before the page has
  // finished loading.
  void wake();
  // Whether the current page has finished loading. Any thread.
  bool loaded() const;

  // Called with the page's generation after every committed load (tests wait on it).
  void on_committed(std::function<void(std::uint64_t)> fn) { on_committed_ = std::move(fn); }

  struct Private;
  // Runs one command request of this view's page (the ipc scheme, after its checks). A streamed
  // answer's bytes are made on GIO's worker threads while WebKit reads them.
  void serve(WebKitURISchemeRequest* request);

 private:
  std::shared_ptr<UiEvents> events_;
  CommandDispatch dispatch_;
  WebKitWebView* view_ = nullptr;
  std::function<void(std::uint64_t)> on_committed_;
  std::shared_ptr<Private> private_;
};

}  // namespace harkwell_desktop
