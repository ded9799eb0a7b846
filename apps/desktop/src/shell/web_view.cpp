/*
 * Hosts the page in a WebKit view and carries traffic both ways. Assets are served on the harkwell
 * scheme; commands arrive as POST requests on the ipc scheme, pass through serve() to the
 * dispatcher and are answered as responses. In the other direction UiEvents wakes the view, and an
 * idle callback hands the page one batch at a time through a script call. The state shared by
 * these paths sits in Private, which callbacks hold weakly, and its generation, raised at each
 * committed load, separates a replaced page's answers and messages from the current one's.
 */
#include "harkwell_desktop/shell/web_view.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <string>

#include "harkwell_desktop/shell/answer_stream.hpp"
#include "harkwell_desktop/shell/assets.hpp"

namespace harkwell_desktop {

namespace {

// The test makes this a no-op in a page that has not set its receiver; `batch` is the argument
// wake() passes under that name.
constexpr const char* kDeliver = "window.__harkwellDeliver && window.__harkwellDeliver(batch)";

// A response over the answer's body: its bytes as they stand or, for a streamed answer, made as
// WebKit reads them on GIO's worker threads; never a copy of a large answer.
WebKitURISchemeResponse* response_for(main::Answer answer) {
  const AnswerBody body = answer_body(std::move(answer));
  auto* response = webkit_uri_scheme_response_new(body.stream, body.length);
  // The response holds its own reference to the stream.
  g_object_unref(body.stream);
  return response;
}

// Gives up the caller's reference to `response`, but not the one to `request`. The page and the
// ipc scheme differ in origin, so the page can read an answer only because the allow-origin header
// names it.
void finish(WebKitURISchemeRequest* request, WebKitURISchemeResponse* response, guint status,
            const char* content_type) {
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin.data());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (content_type) {
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse(WebKitURISchemeRequest* request, guint status) {
  finish(request, response_for(main::Answer{}), status, nullptr);
}

// Reads the request body, at most `limit` + 1 bytes (so that the dispatcher sees an oversized
// body as such without the rest being read).
std::string read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char chunk[65536];
  // The size is tested between reads, so the result can pass `limit` by up to one chunk of 65536
  // bytes.
  while (body.size() <= limit) {
    const gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

// Turns "/a%20b" into "a b". For a malformed escape GLib returns null, and the path is then used
// undecoded.
std::string unescape(const char* path) {
  gchar* raw = g_uri_unescape_string(path, nullptr);
  std::string name = raw ? raw : path;
  g_free(raw);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

bool is_page_uri(const char* uri) {
  const std::string_view u = uri ? uri : "";
  // The added slash keeps out a longer host that merely begins with the page's origin.
  return u.rfind(std::string(kPageOrigin) + "/", 0) == 0;
}

}  // namespace

// Outlives the view for as long as a callback has it locked, so callbacks test `owner`, which the
// destructor sets to null, before they touch the view.
struct WebView::Private {
  WebView* owner = nullptr;
  // An idle callback is queued. Atomic because wake() runs on whichever thread pushes an event.
  std::atomic<bool> scheduled{false};
  std::atomic<bool> loaded{false};  // the current page finished loading
  // A batch was handed to the page and its script call has not completed yet.
  bool in_flight = false;
  // Goes from 0 to 1 when the first page commits, then up by one with each later commit.
  std::uint64_t generation = 0;
  GCancellable* cancellable = nullptr;
};

namespace {

// Held by callbacks that may outlive the view.
using Weak = std::weak_ptr<WebView::Private>;

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = unescape(webkit_uri_scheme_request_get_path(request));
  if (path.empty()) path = "index.html";
  const auto* asset = assets::find(path);
  if (!asset) {
    refuse(request, 404);
    return;
  }
  // The stream reads the asset in place and has no free function, so the asset's bytes must
  // outlive the response.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, asset->mime.data());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy.data());
  soup_message_headers_append(headers, "Content-Type", asset->mime.data());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

namespace {

// The views of this process and their owners; used on the UI thread only.
std::map<WebKitWebView*, WebView::Private*>& views() {
  // Never freed, so no destructor takes the map away at exit while something may still look into
  // it.
  static auto* map = new std::map<WebKitWebView*, WebView::Private*>();
  return *map;
}

void serve_command(WebKitURISchemeRequest* request, gpointer) {
  // Only a page of one of our windows' own views may run commands.
  const auto found = views().find(webkit_uri_scheme_request_get_web_view(request));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request whose view is null or already destroyed is not found in the map and ends here too.
  if (found == views().end() || !found->second->owner || !origin || kPageOrigin != origin ||
      !method || std::string_view(method) != "POST") {
    refuse(request, 403);
    return;
  }
  found->second->owner->serve(request);
}

// The process's one web context, kept for the life of the process: its web and network
// processes may still be starting when a view goes, and they outlive any one window.
WebKitWebContext* shared_context() {
  // The schemes are registered inside the initialiser, so they are in place before the first view
  // can load anything.
  static WebKitWebContext* context = [] {
    auto* c = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(c, TRUE);
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(c, "harkwell", serve_asset, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(c, "ipc", serve_command, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, "harkwell");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    // Without this WebKit would block the page's requests to ipc as cross-origin before
    // serve_command() saw them.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    return c;
  }();
  return context;
}

}  // namespace

void WebView::serve(WebKitURISchemeRequest* request) {
  const std::string name = unescape(webkit_uri_scheme_request_get_path(request));
  const std::string body = read_body(request, kMaxCommandBody);
  // The dispatcher may reply after this function has returned, so the request is kept alive by a
  // reference that the copies of the reply share.
  std::shared_ptr<WebKitURISchemeRequest> held(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
      [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  const std::uint64_t generation = private_->generation;
  Weak weak = private_;
  main::Reply reply = [held, generation, weak](main::Answer answer) {
    auto alive = weak.lock();
    // An answer for a page that was replaced is dropped.
    if (!alive || alive->generation != generation) {
      // WebKit still expects the request to be finished, even with no page left to read the
      // answer.
      GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "page replaced");
      webkit_uri_scheme_request_finish_error(held.get(), gone);
      g_error_free(gone);
      return;
    }
    // Status and type are read first, because the answer is moved away into the response.
    const auto status = static_cast<guint>(answer.status);
    const char* type = answer.binary ? "application/octet-stream" : "application/json";
    finish(held.get(), response_for(std::move(answer)), status, type);
  };
  // False means that no command has this name, and the reply is then sent from here.
  if (!dispatch_(name, body, reply)) reply(main::Answer::error("Command " + name + " not found"));
}

WebView::WebView(std::shared_ptr<UiEvents> events, CommandDispatch dispatch)
    : events_(std::move(events)), dispatch_(std::move(dispatch)),
      private_(std::make_shared<Private>()) {
  private_->owner = this;
  private_->cancellable = g_cancellable_new();
  auto* context = shared_context();

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", g_getenv("HARKWELL_WEB_CONSOLE") != nullptr,
      nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       settings, nullptr));
  g_object_unref(settings);
  // A new widget's reference is floating; sinking it makes it ours, to be released in the
  // destructor.
  g_object_ref_sink(view_);
  // From here on serve_command() accepts requests from this view.
  views()[view_] = private_.get();

  // Navigation stays on the page's own origin; nothing opens a window.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // FALSE leaves the remaining decisions, such as those on responses, to
                     // WebKit's default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     auto* request = webkit_navigation_action_get_request(action);
                     if (is_page_uri(webkit_uri_request_get_uri(request))) {
                       webkit_policy_decision_use(decision);
                     } else {
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* p = static_cast<Private*>(data);
                     // Scripts run only in a page that has finished loading: before, the
                     // page's receiver does not exist yet, and the view may still be swapping
                     // its web process.
                     if (event == WEBKIT_LOAD_STARTED) p->loaded = false;
                     if (event == WEBKIT_LOAD_FINISHED) {
                       p->loaded = true;
                       // Events queued during the load found `loaded` false in wake() and stayed
                       // in the queue. As it is no longer empty, further pushes would not fire the
                       // wakeup, so delivery has to be started here.
                       p->owner->wake();
                     }
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     p->loaded = false;
                     p->generation += 1;
                     // The queue learns the new generation before the listener runs, so a channel
                     // opened from on_committed_ belongs to the new page.
                     p->owner->events_->set_generation(p->generation);
                     if (p->owner->on_committed_) p->owner->on_committed_(p->generation);
                   }),
                   private_.get());
  // The queue is shared and may outlive the view, hence the weak pointer.
  events_->set_wakeup([weak = Weak(private_)] {
    auto alive = weak.lock();
    if (alive) alive->owner->wake();
  });
}

WebView::~WebView() {
  // New pushes stop waking the view first. Callbacks already queued or under way then find `owner`
  // null, or Private gone, and return.
  events_->set_wakeup(nullptr);
  g_cancellable_cancel(private_->cancellable);
  g_object_unref(private_->cancellable);
  private_->owner = nullptr;
  if (view_) {
    views().erase(view_);
    // A container may keep the widget alive after our reference is dropped, so the load handler,
    // connected with this raw pointer, has to go before Private does.
    g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         private_.get());
    g_object_unref(view_);
  }
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(view_); }

bool WebView::loaded() const { return private_->loaded; }

void WebView::load() {
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/index.html").c_str());
}

namespace {

// Bound to the page that was current when it was opened; a false return tells the sender that this
// page is gone.
struct ChannelImpl final : main::Channel {
  std::shared_ptr<UiEvents> events;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  bool send(const nlohmann::json& message) override {
    // If the page is replaced just after this test, take_batch() still drops the message by its
    // generation.
    if (events->generation() != generation) return false;
    events->send_channel(id, generation, message.dump());
    return true;
  }
};

}  // namespace

std::shared_ptr<main::Channel> WebView::open_channel(std::uint64_t id) {
  auto channel = std::make_shared<ChannelImpl>();
  channel->events = events_;
  channel->id = id;
  // Read from the queue, where a mutex guards it; the copy in Private is a plain integer kept for
  // the UI thread.
  channel->generation = events_->generation();
  return channel;
}

// Can be called from any thread: it touches the atomic flag and leaves the rest to an idle
// callback on the main loop. Ten calls before that callback runs queue it once.
void WebView::wake() {
  if (private_->scheduled.exchange(true)) return;
  auto* weak = new Weak(private_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto alive = static_cast<Weak*>(data)->lock();
        if (!alive || !alive->owner) return G_SOURCE_REMOVE;
        // Cleared before the batch is taken, so that an event pushed just after the take queues a
        // fresh callback instead of waiting for some later one.
        alive->scheduled = false;
        if (alive->in_flight) return G_SOURCE_REMOVE;  // its completion schedules the next batch
        if (!alive->loaded) return G_SOURCE_REMOVE;    // the load's end schedules it
        auto* self = alive->owner;
        auto batch = self->events_->take_batch();
        if (!batch) return G_SOURCE_REMOVE;
        alive->in_flight = true;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        // The variant takes ownership of the copied text, which must be valid UTF-8.
        g_variant_dict_insert_value(&args, "batch", g_variant_new_take_string(g_strndup(batch->data(), batch->size())));
        // -1 marks the script as null-terminated; the two nulls select the page's own script world
        // and give no source URI.
        webkit_web_view_call_async_javascript_function(
            self->view_, kDeliver, -1, g_variant_dict_end(&args), nullptr, nullptr,
            alive->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              // Takes the weak pointer back, so it is freed on each way out.
              std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(source), result, &error);
              if (value) g_object_unref(value);
              if (error) g_error_free(error);
              auto alive = weak->lock();
              if (!alive || !alive->owner) return;
              // Cleared after a failed call as well; that batch is not sent again, and delivery
              // goes on with the next.
              alive->in_flight = false;
              // A callback that ran while the batch was in flight gave up without taking anything,
              // so whatever has gathered since is picked up from here.
              if (!alive->owner->events_->empty()) alive->owner->wake();
            },
            new Weak(alive));
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<Weak*>(data); });
}

}  // namespace harkwell_desktop
