/*
 * Keeps keychain items in the desktop's Secret Service through libsecret's blocking calls. Reads,
 * writes and deletes pass the same schema and the same two attributes, so an item written by one
 * call is found by the others. A GError ends up in fail, which turns it into a KeychainError and
 * frees it. One shared object without fields of its own serves all callers.
 */
#include <libsecret/secret.h>

#include "harkwell_desktop/platform/keychain.hpp"

namespace harkwell_desktop::platform {

namespace {

// Items are found by "service" and "account" alone, whoever wrote them (secret-tool included);
// the schema name is still stored with the items this program writes.
const SecretSchema* schema() {
  // The entry with the null name ends the attribute list; the zero and the nulls after it fill
  // libsecret's reserved fields.
  static const SecretSchema s = {"com.harkwell.desktop",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The keyring's own message names the operation's failure, never the item's data.
[[noreturn]] void fail(const char* what, GError* error) {
  std::string message = std::string("keychain ") + what + " failed";
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    // The text has been copied into message by now, so the error can be freed before the throw.
    g_error_free(error);
  }
  throw KeychainError(message);
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override {
    // libsecret takes null-terminated strings, which a string_view does not promise, hence the
    // copies.
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                               "account", a.c_str(), nullptr);
    // A null result also means that no item matched, so only the error tells a failed read from a
    // missing item.
    if (error != nullptr) fail("read", error);
    if (found == nullptr) return std::nullopt;
    std::string value(found);
    secret_password_free(found);
    return value;
  }

  void set(std::string_view service, std::string_view account, std::string_view value) override {
    const std::string s(service), a(account), v(value);
    // Service "app" and account "key" give the label "app (key)". It is for people browsing the
    // keyring; lookups do not use it.
    const std::string label = s + " (" + a + ")";
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    // A refusal without a GError counts as a failure too; fail then leaves out the detail.
    if (error != nullptr || !ok) fail("write", error);
  }

  void remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The result, which tells whether an item was removed, is ignored: deleting an absent item
    // succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (error != nullptr) fail("delete", error);
  }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
  static const std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

}  // namespace harkwell_desktop::platform
