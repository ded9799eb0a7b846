#pragma once
// The reference beside the shell's web view: a minimal view in its own sandboxed web context (as
// the shell's), its page at bench://app, and only the bare mechanisms the shell is compared with:
// an `ipc` scheme that answers the request body back at once (or a fixed block of bytes for
// "ipc://localhost/bytes"), a script message handler "x" answered with a script call into the
// page, and batches of items handed to the page through one script call per main-loop turn with
// nothing between the producers and that call but a vector. Made and destroyed off the UI thread.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace shell_bench {

// The page's pieces: `window.__deliver(batch)` hands every {"event":"engine","payload"} item of
// the JSON array to the functions in `window.__listeners`; `window.__echoed` receives the script
// message's answer.
class BareView {
 public:
  // `block_size`: the size of the answer to "bytes".
  explicit BareView(std::size_t block_size = 0);
  ~BareView();
  BareView(const BareView&) = delete;
  BareView& operator=(const BareView&) = delete;

  WebKitWebView* view() const { return view_; }
  // Queues one item (JSON text) for the page and schedules a batch (any thread).
  void deliver(std::string item);

  // UI-thread internals, public for the C callbacks.
  void flush();
  void echo_message(const std::string& text);
  const std::string& block() const { return block_; }

 private:
  std::string block_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> items_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace shell_bench
