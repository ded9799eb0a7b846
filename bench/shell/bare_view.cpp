/*
 * Builds a small web view whose custom URI schemes and script messages are answered directly by
 * C++ callbacks, and pushes queued items into its page in batches. GTK and WebKit calls are handed
 * to the UI thread, while producers on other threads touch only the mutex-guarded vector and an
 * atomic flag. That flag keeps at most one batch callback pending, and the callback joins whatever
 * has gathered into one JSON array for a single script call.
 */
#include "bare_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ui_host.hpp"

namespace shell_bench {

namespace {

// `__deliver` is assigned last, so once it exists the other two globals do too; the constructor
// waits on it for that reason. The listener array is copied for each item, so a listener that adds
// or removes listeners does not disturb the loop.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>bare</title><script>
window.__listeners = [];
window.__echoed = null;
window.__deliver = (batch) => {
  const items = JSON.parse(batch);
  for (const item of items) {
    if (item && item.event === 'engine') for (const h of [...window.__listeners]) h(item.payload);
  }
};
</script>)";

WebKitURISchemeResponse* response_of(GInputStream* stream, gint64 size, const char* type) {
  auto* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bench://app");
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  return response;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  // The page text is static and null-terminated, so -1 lets GLib measure it and no free function
  // is needed. The -1 below tells WebKit that the length is unknown.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  auto* response = response_of(stream, -1, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<BareView*>(data);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  GInputStream* stream = nullptr;
  gint64 size = 0;
  const char* type = "application/json";
  if (path == "/bytes") {
    // The stream reads the block in place without a copy, so the string must stay alive and
    // unchanged while an answer is being read.
    stream = g_memory_input_stream_new_from_data(self->block().data(),
                                                 static_cast<gssize>(self->block().size()), nullptr);
    size = static_cast<gint64>(self->block().size());
    type = "application/octet-stream";
  } else {
    std::string body;
    // A request without a body gives a null stream here and gets an empty answer. The read loop
    // ends on 0 (end of data) as well as on -1 (error).
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char chunk[65536];
      gssize n;
      while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0)
        body.append(chunk, static_cast<std::size_t>(n));
      g_object_unref(in);
    }
    size = static_cast<gint64>(body.size());
    // Copies the body, because the local string is gone by the time WebKit reads the answer. The
    // stream keeps its own reference to the bytes.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  auto* response = response_of(stream, size, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

BareView::BareView(std::size_t block_size) : block_(block_size, '\x5a') {
  UiHost::get().run([this] {
    context_ = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, "bench", serve_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context_, "ipc", serve_ipc, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(scripts, "script-message-received::x",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       static_cast<BareView*>(data)->echo_message(text ? text : "");
                       g_free(text);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(scripts, "x");
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    // A new widget starts with a floating reference. Sinking it gives this object its own
    // reference, which keeps `view_` valid even after the window is destroyed.
    g_object_ref_sink(view_);
    window_ = show_in_window(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, "bench://app/index.html");
  });
  // Waits outside the closure above, because the page can load only once the UI thread is free
  // again.
  page_until(view_, "return String(typeof window.__deliver === 'function')");
}

BareView::~BareView() {
  UiHost::get().run([this] {
    // The window goes first and drops its hold on the view, then the view's last reference held
    // here, then the context the view was built on.
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
  });
}

void BareView::echo_message(const std::string& text) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The text travels as a named argument instead of being pasted into the script, so quotes and
  // line breaks in it need no escaping.
  g_variant_dict_insert_value(&args, "m", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__echoed(m)", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void BareView::deliver(std::string item) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  // Only the producer that turns the flag from false to true adds a callback. Three items queued
  // before the main loop gets round to it therefore cost one callback and one script call. The
  // item must already be in the vector at this point, or the callback could run without it.
  if (scheduled_.exchange(true)) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<BareView*>(data)->flush();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void BareView::flush() {
  // Cleared before the items are taken: a producer that pushes after the swap then finds false and
  // schedules another batch. Clearing it after the swap could leave such an item stranded. The
  // price is an occasional callback that finds nothing, which returns early below.
  scheduled_ = false;
  std::vector<std::string> items;
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
  }
  if (items.empty()) return;
  // Items are joined as they are, so each must be valid JSON by itself: 1 and 2 become [1,2]. A
  // size above 1 means something follows the bracket and a comma is due.
  std::string batch = "[";
  for (const auto& item : items) {
    if (batch.size() > 1) batch += ',';
    batch += item;
  }
  batch += ']';
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
  webkit_web_view_call_async_javascript_function(view_, "window.__deliver(batch)", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace shell_bench
