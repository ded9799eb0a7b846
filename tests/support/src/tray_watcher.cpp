/*
 * Plays the desktop's tray host on a given D-Bus bus, so that a test can find tray items, read
 * their menus and click entries. A thread of its own runs a GLib loop that exports the watcher
 * object, takes registrations and listens to the signals on the bus. Those callbacks update the
 * item list and a signal count under one mutex and wake the waiters. The test's calls run on the
 * caller's thread: they make synchronous D-Bus calls over the same connection and, when waiting,
 * sleep until the list or the count moves. Construction returns only once the watcher's name is
 * owned, and destruction takes everything down on the loop's thread before joining it.
 */
#include "zc_test/tray_watcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zc_test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before it calls the handlers, which
// therefore handle only the members and argument types declared here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Null is
// allowed.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A missing key or a value of another type gives an empty string. Object paths are accepted beside
// plain strings because an item's Menu property is one.
std::string string_of(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

}  // namespace

// Strips the mnemonic marks from a label: "_Open" gives "Open", "Save__As" gives "Save_As", and a
// lone underscore at the end is dropped.
std::string TrayMenuEntry::text() const {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size())
      ++i;  // "__" is "_", "_x" is "x"
    else if (label[i] == '_')
      continue;
    out.push_back(label[i]);
  }
  return out;
}

// The GLib handles are set up before the constructor returns and stay the same until destruction.
// The mutex guards the item list and the signal count, and `changed` is notified after either of
// them moves.
struct TrayWatcher::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint object_id = 0;
  guint signals_id = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> items;  // "<bus name><path>"
  std::uint64_t signal_count = 0;  // signals seen from anyone: a menu may have changed

  // A call from ":1.7" with "/org/item" is stored as ":1.7/org/item", and one with "org.app" as
  // "org.app/StatusNotifierItem". Registering the same key again changes nothing and sends no
  // signal.
  void add_item(const std::string& sender, const std::string& service) {
    // An item names either its object path (its owner is the caller) or a bus name (then the
    // path is the protocol's default).
    const std::string key =
        service.starts_with('/') ? sender + service : service + "/StatusNotifierItem";
    {
      std::lock_guard lock(mu);
      for (const auto& i : items)
        if (i == key) return;
      items.push_back(key);
    }
    changed.notify_all();
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", key.c_str()),
                                  nullptr);
  }

  // Removes the items of a bus name that has gone. The slash is part of the match so that ":1.1"
  // does not also take ":1.10/item" away. The removed keys are collected so that the signals can
  // be sent after the lock is released.
  void drop_owner(const std::string& name) {
    std::vector<std::string> gone;
    {
      std::lock_guard lock(mu);
      std::erase_if(items, [&](const std::string& i) {
        if (!i.starts_with(name + "/")) return false;
        gone.push_back(i);
        return true;
      });
    }
    for (const auto& g : gone)
      g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemUnregistered",
                                    g_variant_new("(s)", g.c_str()), nullptr);
    changed.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* s = static_cast<State*>(self);
    const gchar* service = nullptr;
    // Both declared methods take a single string, so one format serves them. The "&" borrows the
    // text from the parameters, which outlive this call.
    g_variant_get(params, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      s->add_item(sender, service);
    } else {
      // A host's name is not stored; the announcement is all that follows, since the property
      // below reports a host in any case.
      g_dbus_connection_emit_signal(s->bus, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    }
    // Neither method has a result, and a null value is sent as the empty reply the caller waits
    // for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer self) {
    auto* s = static_cast<State*>(self);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard lock(s->mu);
      for (const auto& i : s->items) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    // Tells items that a host is present even when none has registered, so that they have a reason
    // to show themselves.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // ProtocolVersion is the one declared property left at this point.
    return g_variant_new_int32(0);
  }

  // Runs on the watcher's thread for the signals that reach this connection, whoever sent them.
  // Each one raises the count, which is what wait_for_menu sleeps on.
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self) {
    auto* s = static_cast<State*>(self);
    if (g_strcmp0(sender, "org.freedesktop.DBus") == 0 &&
        g_strcmp0(iface, "org.freedesktop.DBus") == 0 &&
        g_strcmp0(member, "NameOwnerChanged") == 0) {
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      // An empty new owner means the name is gone, and a leading colon marks a connection's unique
      // name: together they say that a client has left the bus.
      if (*new_owner == '\0' && name[0] == ':') s->drop_owner(name);
    }
    {
      std::lock_guard lock(s->mu);
      ++s->signal_count;
    }
    s->changed.notify_all();
  }

  // Calls a method and blocks for at most 10 seconds. The caller owns the reply and must unref it.
  // A null reply type accepts a reply of whatever shape. A failure is thrown with GDBus's message,
  // which carries the D-Bus error name that wait_for_menu looks for.
  GVariant* call(const std::string& service, const std::string& path, const char* iface,
                 const char* method, GVariant* params, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), iface, method, params,
                                    reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr)
      throw std::runtime_error(std::string(method) + " failed: " + take_error(error));
    return reply;
  }
};

TrayWatcher::TrayWatcher(const std::string& bus_address) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  // A context of its own keeps the callbacks off the process's default loop, which a test may not
  // be running.
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  s->thread = std::thread([s, bus_address, &ready] {
    // GDBus delivers callbacks to the context that is the thread's default when an object is
    // registered or a signal subscribed, so this must come first. It also makes this thread the
    // context's owner, so the destructor's work is queued here rather than run by its caller.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    s->bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (s->bus == nullptr) failure = "cannot reach the bus: " + take_error(error);
    if (failure.empty()) {
      // With this off, losing the bus does not end the test process.
      g_dbus_connection_set_exit_on_close(s->bus, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
      s->object_id = g_dbus_connection_register_object(s->bus, kWatcherPath, node->interfaces[0],
                                                       &vtable, s, nullptr, &error);
      // The registration keeps its own reference to the interface description.
      g_dbus_node_info_unref(node);
      if (s->object_id == 0) failure = "cannot export the watcher: " + take_error(error);
    }
    if (failure.empty()) {
      // With no filter given, the subscription covers signals from all senders, menus' own
      // included.
      s->signals_id = g_dbus_connection_signal_subscribe(s->bus, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &State::on_signal, s, nullptr);
      // The name is asked for last: an item that sees it appear may call at once, and by then the
      // object is exported and the signals are subscribed.
      GVariant* reply = g_dbus_connection_call_sync(
          s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kWatcherName, 4u /* DO_NOT_QUEUE */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      guint32 code = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
      }
      // 1 is the bus's answer for having become the primary owner. If the call itself failed, the
      // code is still 0 and the error text is added below.
      if (code != 1) failure = "cannot own " + std::string(kWatcherName);
      if (error != nullptr) failure += ": " + take_error(error);
    }
    const bool ok = failure.empty();
    // An empty string reports success. The constructor is blocked on this value, which is also why
    // the promise can be captured by reference.
    ready.set_value(failure);
    if (ok) g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  const std::string failure = started.get();
  if (!failure.empty()) {
    // A constructor that throws gets no destructor call, so the thread and the handles are given
    // back here. The loop was never entered, so the join does not wait on it.
    s->thread.join();
    if (s->bus != nullptr) g_object_unref(s->bus);
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
    throw std::runtime_error(failure);
  }
}

TrayWatcher::~TrayWatcher() {
  State* s = state_.get();
  // Everything GDBus holds of ours is given back on the watcher's own thread, then the loop ends.
  g_main_context_invoke(
      s->context,
      [](gpointer p) -> gboolean {
        State* s = static_cast<State*>(p);
        g_dbus_connection_signal_unsubscribe(s->bus, s->signals_id);
        g_dbus_connection_unregister_object(s->bus, s->object_id);
        g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
        // Quitting comes after the close, and the thread function then returns, which lets the
        // join below finish.
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      s);
  // The handles may only be released once the thread that uses them has ended.
  s->thread.join();
  g_object_unref(s->bus);
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
}

std::vector<std::string> TrayWatcher::registered() const {
  std::lock_guard lock(state_->mu);
  return state_->items;
}

// Takes only the service and the path from its argument and fetches the rest anew, so a stale item
// can be passed to refresh it. Properties the item does not offer stay empty; an item that has
// gone makes the call throw.
TrayItem TrayWatcher::read(const TrayItem& item) const {
  TrayItem out;
  out.service = item.service;
  out.path = item.path;
  GVariant* reply = state_->call(item.service, item.path, "org.freedesktop.DBus.Properties",
                                 "GetAll", g_variant_new("(s)", kItemInterface), "(a{sv})");
  GVariant* dict = g_variant_get_child_value(reply, 0);
  out.id = string_of(dict, "Id");
  out.title = string_of(dict, "Title");
  out.status = string_of(dict, "Status");
  out.icon_name = string_of(dict, "IconName");
  out.icon_theme_path = string_of(dict, "IconThemePath");
  out.menu_path = string_of(dict, "Menu");
  if (GVariant* tip = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    // The tooltip is an icon name, a list of pixmaps, a title and a text, so index 2 is the title.
    // It is borrowed from the tuple and must be copied before the unref.
    g_variant_get_child(tip, 2, "&s", &title);
    out.tooltip_title = title;
    g_variant_unref(tip);
  }
  g_variant_unref(dict);
  g_variant_unref(reply);
  return out;
}

TrayItem TrayWatcher::wait_for_item(const std::string& id, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  // Position in the list up to which items have been probed, so that each pass reads only those
  // added since.
  std::size_t seen = 0;
  for (;;) {
    std::vector<std::string> items;
    {
      std::unique_lock lock(state_->mu);
      state_->changed.wait_until(lock, deadline, [&] { return state_->items.size() > seen; });
      items = state_->items;
    }
    for (; seen < items.size(); ++seen) {
      // Bus names hold no slash, so the first one starts the path: ":1.7/org/item" splits into
      // ":1.7" and "/org/item".
      const auto slash = items[seen].find('/');
      TrayItem probe{
          items[seen].substr(0, slash), items[seen].substr(slash), {}, {}, {}, {}, {}, {}, {}};
      try {
        TrayItem read_item = read(probe);
        if (read_item.id == id) return read_item;
      } catch (const std::runtime_error&) {
        // The item left again before it could be read.
      }
    }
    // Checked after the probing, so an item that registered just before the deadline is still
    // looked at.
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("no tray item \"" + id + "\" registered");
  }
}

// Returns the top-level entries only. Submenus come along in the reply but are not walked.
std::vector<TrayMenuEntry> TrayWatcher::menu(const TrayItem& item) const {
  if (item.menu_path.empty()) throw std::runtime_error("the item has no menu");
  // Asks for the layout from the root (0) to unlimited depth (-1); the empty name list asks for
  // all properties. The reply is a revision followed by the root node as id, properties and
  // children.
  GVariant* reply = state_->call(item.service, item.menu_path, kMenuInterface, "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                 "(u(ia{sv}av))");
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<TrayMenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant and must be unwrapped before its fields can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    TrayMenuEntry e;
    g_variant_get_child(child, 0, "i", &e.id);
    e.label = string_of(props, "label");
    e.type = string_of(props, "type");
    // The menu protocol lets an entry leave out properties that have their default value, so a
    // missing type means "standard".
    if (e.type.empty()) e.type = "standard";
    gboolean flag = TRUE;
    // The lookup succeeds only when the key is there as a boolean; otherwise the entry keeps its
    // initial value.
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    out.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Reads the menu again after each signal until `done` accepts it, and throws once the cap has
// passed without that. Other failures of the D-Bus calls go to the caller.
std::vector<TrayMenuEntry> TrayWatcher::wait_for_menu(
    const TrayItem& item, const std::function<bool(const std::vector<TrayMenuEntry>&)>& done,
    std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    std::uint64_t before;
    {
      std::lock_guard lock(state_->mu);
      // Taken before the reading: a signal that arrives while the menu is being read makes the
      // wait below return at once, so the change is not missed.
      before = state_->signal_count;
    }
    // The menu path may change with the menu: the item's properties are read each time.
    const TrayItem now = read(item);
    std::vector<TrayMenuEntry> entries;
    bool exported = true;
    if (!now.menu_path.empty()) {
      try {
        entries = menu(now);
      } catch (const std::runtime_error& e) {
        // An item names its menu's path a moment before the menu's object is exported there,
        // and nothing is signalled when it is: it is looked for again shortly.
        const std::string_view what = e.what();
        if (what.find("UnknownMethod") == std::string_view::npos &&
            what.find("UnknownObject") == std::string_view::npos)
          throw;
        exported = false;
      }
    }
    if (exported && done(entries)) return entries;
    // An exported menu waits for a signal up to the deadline; one not yet exported is tried again
    // after 20 ms at the latest.
    const auto until =
        exported
            ? deadline
            : std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    std::unique_lock lock(state_->mu);
    const bool signalled =
        state_->changed.wait_until(lock, until, [&] { return state_->signal_count != before; });
    // A 20 ms wait that runs out before the deadline is no failure and goes round again.
    if (!signalled && std::chrono::steady_clock::now() >= deadline) {
      std::string labels;
      for (const auto& e : entries) labels += " \"" + e.label + "\"";
      throw std::runtime_error(exported
                                   ? "the tray menu did not change as expected; it reads" + labels
                                   : "the tray menu's object was never exported");
    }
  }
}

// Reads the item first so that the event goes to the menu path it has now. Returns when the item
// has replied to the event.
void TrayWatcher::click(const TrayItem& item, std::int32_t entry_id) const {
  const TrayItem now = read(item);
  GVariant* reply = state_->call(
      now.service, now.menu_path, kMenuInterface, "Event",
      g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(reply);
}

}  // namespace zc_test
