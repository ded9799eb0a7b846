/* The reference for the desktop window's start: a bare GTK window with a WebKitGTK view in its
   own sandboxed web context, loading a hello page from a custom scheme. The page fetches
   hello://app/status once it runs; the handler answers it and prints "status" on standard
   output, so that a watcher sees when a page's first call arrived. */
#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><meta charset=\"utf-8\"><title>hello</title><p>Hello</p>"
    "<script>fetch('hello://app/status', {method: 'POST', body: '{}'});</script>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  int status = path && strcmp(path, "/status") == 0;
  const char* body = status ? "{}" : page;
  GInputStream* stream = g_memory_input_stream_new_from_data(body, -1, NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(body),
                                   status ? "application/json" : "text/html");
  g_object_unref(stream);
  if (status) {
    fputs("status\n", stdout);
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "hello", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "hello");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "hello");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Hello");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "hello://app/index.html");
  gtk_main();
  return 0;
}
