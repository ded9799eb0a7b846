/*
 * Holds keychain items in a map in memory, keyed by service and account together, with switches
 * that make get, set or remove throw KeychainError on demand. peek and put reach the same items
 * without consulting the switches, and peek leaves the read count alone. One mutex guards the
 * items, the switches and the count.
 */
#include "harkwell_desktop/platform/keychain.hpp"

namespace harkwell_desktop::platform {

std::optional<std::string> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so a read that throws or finds nothing is counted too.
  ++gets_;
  if (fail_get_) throw KeychainError("keychain read failed");
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::set(std::string_view service, std::string_view account,
                         std::string_view value) {
  std::lock_guard lock(mu_);
  if (fail_set_) throw KeychainError("keychain write failed");
  items_[{std::string(service), std::string(account)}] = std::string(value);
}

void MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // Thrown before the erase, so a failed remove leaves the item in place.
  if (fail_remove_) throw KeychainError("keychain delete failed");
  // Erasing by key does nothing for an absent pair, so removing twice is no error.
  items_.erase({std::string(service), std::string(account)});
}

void MemoryKeychain::fail_get(bool on) {
  std::lock_guard lock(mu_);
  fail_get_ = on;
}
void MemoryKeychain::fail_set(bool on) {
  std::lock_guard lock(mu_);
  fail_set_ = on;
}
void MemoryKeychain::fail_remove(bool on) {
  std::lock_guard lock(mu_);
  fail_remove_ = on;
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service,
                                                std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::put(std::string_view service, std::string_view account,
                         std::string_view value) {
  std::lock_guard lock(mu_);
  items_[{std::string(service), std::string(account)}] = std::string(value);
}

std::size_t MemoryKeychain::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

}  // namespace harkwell_desktop::platform
