/*
 * Pairs two clock readings for each sequence number, one from the emitting thread and one from the
 * page's message, and turns the pairs into latencies. A sequence number is an index into vectors
 * sized once at construction, and numbers at or past that size are ignored. One mutex guards the
 * readings on both sides.
 */
#include "acks.hpp"

#include <webkit2/webkit2.h>

#include "ui_host.hpp"

namespace shell_bench {

Acks::Acks(WebKitWebView* view, std::size_t count)
    : view_(view), emitted_(count), acked_(count), got_(count, false) {
  UiHost::get().run([this] {
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view_);
    handler_ = g_signal_connect(
        scripts, "script-message-received::benchack",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          const auto seq = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
          // A value that is not a number converts to NaN, which fails this comparison just as a
          // negative does, so neither reaches the integer cast.
          if (seq >= 0) static_cast<Acks*>(data)->acked(static_cast<std::uint64_t>(seq));
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(scripts, "benchack");
  });
}

Acks::~Acks() {
  UiHost::get().run([this] {
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_unregister_script_message_handler(scripts, "benchack");
    g_signal_handler_disconnect(scripts, handler_);
  });
}

void Acks::emitted(std::uint64_t seq) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (seq < emitted_.size()) emitted_[seq] = now;
}

void Acks::acked(std::uint64_t seq) {
  // Read before locking, so a wait for the mutex adds nothing to the latency.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (seq >= acked_.size() || got_[seq]) return;
  acked_[seq] = now;
  got_[seq] = true;
}

std::vector<double> Acks::latencies_ms() const {
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (std::size_t i = 0; i < got_.size(); ++i)
    if (got_[i]) out.push_back(std::chrono::duration<double, std::milli>(acked_[i] - emitted_[i]).count());
  return out;
}

}  // namespace shell_bench
