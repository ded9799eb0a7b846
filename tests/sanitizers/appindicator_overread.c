// Shows a fault of Debian 12's libayatana-appindicator3 (0.5.92) that the desktop's tray keeps
// away from (apps/desktop/src/shell/tray.cpp turns the library's status-icon fallback off).
//
// With no StatusNotifier watcher on the session bus an indicator falls back to a GtkStatusIcon
// 100 ms after it starts. The fallback's status_icon_changes() looks for the indicator's icon
// theme path in GTK's icon search path with
//
//     gtk_icon_theme_get_search_path(icon_theme, &path, &n_elements);
//     for (i = 0; i < n_elements || path[i] == NULL; i++)
//
// When the theme path is not in the search path yet, the loop does not stop at the terminating
// NULL (path[n_elements] == NULL keeps the condition true) and reads path[n_elements + 1], one
// pointer past the array, and on through every NULL it meets there. What lies past the array is
// the allocator's business: with glibc the next chunk's header, a word or two on, ends the loop,
// while AddressSanitizer's allocator can leave zeroed memory there up to an unmapped page, which
// the desktop's window tests saw as "SEGV on unknown address" inside the library.
//
// To make the read certain instead of a matter of heap layout, this program hands the library a
// copy of the search path that ends exactly where a page without access begins, and reports
// whether the library touched that page. It uses nothing of ours, only the library and GTK.
//
// Run it with tests/sanitizers/appindicator-overread (a private X server and session bus, no
// watcher). Exit status: 1 the library read past the array, 0 it kept within it, 2 it never fell
// back, 3 the program could not set itself up.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The search path handed out last, followed by a page without access.
static struct {
  gchar** array;
  char* map;
  size_t map_size;
  char* guard;
  size_t page;
} fenced;

static void* real_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    fprintf(stderr, "no %s to forward to\n", name);
    _exit(3);
  }
  return symbol;
}

static gboolean called_by_the_library(const void* return_address) {
  Dl_info caller;
  return dladdr(return_address, &caller) != 0 && caller.dli_fname != NULL &&
         strstr(caller.dli_fname, "libayatana-appindicator") != NULL;
}

// Takes the place of GTK's function for every caller in the process (the program is linked with
// -rdynamic) and forwards to it; the indicator library's answer moves next to a guard page.
void gtk_icon_theme_get_search_path(GtkIconTheme* icon_theme, gchar*** path, gint* n_elements) {
  void (*real)(GtkIconTheme*, gchar***, gint*);
  void* symbol = real_symbol("gtk_icon_theme_get_search_path");
  memcpy(&real, &symbol, sizeof real);
  gint n = 0;
  real(icon_theme, path, &n);
  if (n_elements != NULL) *n_elements = n;
  if (path == NULL || fenced.array != NULL || !called_by_the_library(__builtin_return_address(0)))
    return;

  const size_t bytes = (size_t)(n + 1) * sizeof(gchar*);
  fenced.page = (size_t)sysconf(_SC_PAGESIZE);
  fenced.map_size = (bytes + fenced.page - 1) / fenced.page * fenced.page + fenced.page;
  fenced.map =
      mmap(NULL, fenced.map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fenced.map == MAP_FAILED ||
      mprotect(fenced.map + fenced.map_size - fenced.page, fenced.page, PROT_NONE) != 0) {
    perror("cannot fence the search path");
    _exit(3);
  }
  fenced.guard = fenced.map + fenced.map_size - fenced.page;
  fenced.array = (gchar**)(fenced.guard - bytes);
  memcpy(fenced.array, *path, bytes);
  g_free(*path);  // the strings now belong to the fenced copy
  *path = fenced.array;
  fprintf(stderr, "the search path (%d folders) ends at a page without access\n", n);
}

static GMainLoop* loop;
static int outcome = 2;

// The library gives the search path back with g_strfreev once its loop is done: it kept within
// the array.
void g_strfreev(gchar** str_array) {
  if (str_array != NULL && str_array == fenced.array) {
    for (gchar** s = str_array; *s != NULL; ++s) g_free(*s);
    munmap(fenced.map, fenced.map_size);
    fenced.array = NULL;
    fputs("the library kept within the search path\n", stderr);
    outcome = 0;
    g_main_loop_quit(loop);
    return;
  }
  void (*real)(gchar**);
  void* symbol = real_symbol("g_strfreev");
  memcpy(&real, &symbol, sizeof real);
  real(str_array);
}

static void on_fault(int sig, siginfo_t* info, void* context) {
  (void)context;
  const char* address = info->si_addr;
  if (fenced.array != NULL && address >= fenced.guard && address < fenced.guard + fenced.page) {
    static const char message[] = "the library read past the end of the icon search path\n";
    if (write(STDERR_FILENO, message, sizeof message - 1) < 0) _exit(1);
    _exit(1);
  }
  // Any other fault is not the one looked for: die of it as usual.
  signal(sig, SIG_DFL);
}

static gboolean give_up(gpointer data) {
  (void)data;
  fputs("the indicator never fell back to a status icon (is a StatusNotifier watcher there?)\n",
        stderr);
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, NULL);

  if (!gtk_init_check(&argc, &argv)) {
    fputs("no display\n", stderr);
    return 3;
  }
  // A theme path that is not in GTK's search path yet, as with any program's own icon folder.
  AppIndicator* indicator = app_indicator_new_with_path("overread-probe", "overread-probe",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        "/nonexistent/overread-probe/icons");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Quit"));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  loop = g_main_loop_new(NULL, FALSE);
  g_timeout_add_seconds(30, give_up, NULL);
  g_main_loop_run(loop);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  g_main_loop_unref(loop);
  return outcome;
}
