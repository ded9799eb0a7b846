#pragma once
// Keychain: the user's secret store, generic passwords by service and account. The Secret
// Service one (the desktop keyring over D-Bus, libsecret) is the program's; MemoryKeychain keeps
// items in memory and fails on request, for tests. Both are safe to share between threads.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zc_core/error.hpp"

namespace harkwell_desktop::platform {

// The keyring could not be reached or refused the operation. Its message never holds a secret.
class KeychainError : public zc_core::Error {
 public:
  using zc_core::Error::Error;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored text, or nothing when there is no such item. Throws KeychainError. Blocking.
  virtual std::optional<std::string> get(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item. Throws KeychainError. Blocking.
  virtual void set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deletes the item; a missing item is no error. Throws KeychainError. Blocking.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The desktop keyring through the Secret Service (schema "com.harkwell.desktop", attributes
// "service" and "account", the default collection). No daemon, a locked or refused collection:
// KeychainError. Never falls back to a file.
std::shared_ptr<Keychain> secret_service_keychain();

// Items in memory; each operation can be made to fail, and the calls are counted.
class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view value) override;
  void remove(std::string_view service, std::string_view account) override;

  // While set, the operation throws KeychainError and changes nothing.
  void fail_get(bool on);
  void fail_set(bool on);
  void fail_remove(bool on);

  // The item as stored, bypassing failures and counters.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string_view value);
  std::size_t gets() const;  // get() calls so far, failed ones included

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool fail_get_ = false, fail_set_ = false, fail_remove_ = false;
  std::size_t gets_ = 0;
};

}  // namespace harkwell_desktop::platform
