#pragma once
// TrayWatcher: a StatusNotifier watcher (and host) on a given session bus, as a desktop panel
// would run it: it owns org.kde.StatusNotifierWatcher, records the items that register, reads an
// item's properties and its dbusmenu and clicks its menu items. It serves the bus on a thread of
// its own; its calls are safe from any thread and wait for the bus, never for a fixed time.
// A test of the fallback without a panel simply does not create one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zc_test {

// An item as the watcher sees it.
struct TrayItem {
  std::string service;  // the bus name of the item's owner
  std::string path;     // the item's object path
  std::string id, title, status, icon_name, icon_theme_path, tooltip_title;
  std::string menu_path;  // empty when the item exports no menu
};

// A top-level entry of an item's dbusmenu. `label` is as sent ("_" marks a mnemonic, "__" is a
// plain underscore); `text()` is the label a user reads.
struct TrayMenuEntry {
  std::int32_t id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  bool visible = true;
  bool enabled = true;
  std::string text() const;
};

class TrayWatcher {
 public:
  // Connects to `bus_address` and takes the watcher's name there. Throws std::runtime_error when
  // the bus cannot be reached or the name is taken.
  explicit TrayWatcher(const std::string& bus_address);
  // Gives the name up and disconnects: items see the watcher leave.
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // Waits until an item is registered whose Id is `id` and returns it with its properties read;
  // throws std::runtime_error after `cap`. Items registered before the call count.
  TrayItem wait_for_item(const std::string& id,
                         std::chrono::milliseconds cap = std::chrono::seconds(20));
  // The registered items as "<bus name><object path>", in order of registration.
  std::vector<std::string> registered() const;
  // Reads an item's properties again.
  TrayItem read(const TrayItem& item) const;

  // The item's menu: its top-level entries in order.
  std::vector<TrayMenuEntry> menu(const TrayItem& item) const;
  // Waits until the item's menu satisfies `done` (checked now and after every signal the item's
  // owner sends) and returns it; throws std::runtime_error after `cap` with the last menu's
  // labels.
  std::vector<TrayMenuEntry> wait_for_menu(
      const TrayItem& item, const std::function<bool(const std::vector<TrayMenuEntry>&)>& done,
      std::chrono::milliseconds cap = std::chrono::seconds(20));
  // Clicks the menu entry `entry_id`, as a panel does when the user picks it.
  void click(const TrayItem& item, std::int32_t entry_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zc_test
