#include "clients.hpp"

#include <cstdio>
#include <cstring>

#include "operations.hpp"
#include "state.hpp"

namespace zc_audio_driver {

ClientSlot gClients[kClientSlots];
std::int32_t gRouteCount = 0;
Route gRoutes[kRouteSlots];
cf::DictionaryRef gRoutingDict = nullptr;

namespace {

constexpr char kPidPrefix[] = "pid:";
constexpr std::size_t kPidPrefixLength = sizeof(kPidPrefix) - 1;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool ascii_equal_ignoring_case(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A bundle key matches the bundle id itself or any id below it ("com.a" matches "com.a.b"),
// ignoring ASCII case.
bool bundle_key_matches(const char* key, const char* bundle, std::size_t bundle_length) {
  const std::size_t n = std::strlen(key);
  if (n == 0 || std::strncmp(key, kPidPrefix, kPidPrefixLength) == 0) return false;
  if (n > bundle_length || !ascii_equal_ignoring_case(key, bundle, n)) return false;
  return n == bundle_length || bundle[n] == '.';
}

// Under gStateMutex. Fills gRoutes from the first 128 entries of `dict`, skipping entries that
// are not string -> number 0..8.
void parse_routing(cf::DictionaryRef dict) {
  gRouteCount = 0;
  if (dict == nullptr) return;
  std::size_t n = cf::dictionary_count(dict);
  if (n > std::size_t(kRouteSlots)) n = kRouteSlots;
  for (std::size_t i = 0; i < n; ++i) {
    cf::StringRef key = cf::as_string(cf::dictionary_key_at(dict, i));
    cf::NumberRef value = cf::as_number(cf::dictionary_value_at(dict, i));
    if (key == nullptr || value == nullptr) continue;
    const std::int64_t pair = cf::number_int64(value);
    if (pair < 0 || pair >= kPairs) continue;
    Route& r = gRoutes[gRouteCount++];
    // A key longer than 255 bytes becomes empty and never matches.
    cf::string_copy_utf8(key, r.key, sizeof(r.key));
    r.pair = std::int32_t(pair);
  }
}

// Under gStateMutex. A "pid:<pid>" route wins over every bundle route.
std::int32_t pair_for(std::int32_t pid, cf::StringRef bundle_id) {
  if (gRouteCount <= 0) return 0;
  char pid_key[32];
  std::snprintf(pid_key, sizeof(pid_key), "pid:%d", pid);
  char bundle[kRouteKeyBytes];
  if (bundle_id == nullptr || !cf::string_copy_utf8(bundle_id, bundle, sizeof(bundle))) {
    bundle[0] = '\0';
  }
  if (pid > 0) {
    for (int i = 0; i < gRouteCount; ++i) {
      if (std::strcmp(gRoutes[i].key, pid_key) == 0) return gRoutes[i].pair;
    }
  }
  const std::size_t bundle_length = std::strlen(bundle);
  if (bundle_length != 0) {
    for (int i = 0; i < gRouteCount; ++i) {
      if (bundle_key_matches(gRoutes[i].key, bundle, bundle_length)) return gRoutes[i].pair;
    }
  }
  return 0;
}

// Under gStateMutex.
void recompute_pairs() {
  for (ClientSlot& slot : gClients) {
    if (slot.client_id.load(std::memory_order_relaxed) != 0) {
      slot.pair.exchange(pair_for(slot.pid, slot.bundle_id));
    }
  }
}

bool set_number(cf::Dictionary* d, cf::StringRef key, std::int64_t value) {
  cf::Ref<cf::Number> n(cf::number_create(value));
  return n && cf::dictionary_set(d, cf::as_type(key), cf::as_type(n.get()));
}

// The routing and the clients' bundle ids live as long as the object is loaded. A host that
// unloads it (the simulated server does, once per test) would otherwise lose them unfreed; by then
// no IO thread or host call runs.
__attribute__((destructor)) void free_client_state_at_unload() {
  cf::release(cf::as_type(gRoutingDict));
  gRoutingDict = nullptr;
  gRouteCount = 0;
  for (ClientSlot& slot : gClients) {
    cf::release(cf::as_type(slot.bundle_id));
    slot.bundle_id = nullptr;
    slot.client_id.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

hal::Status add_client(hal::ObjectId device, const hal::ClientInfo* client) {
  // Client id 0 marks a free slot, so such a client could never be found or removed again.
  if (device != kMicId || client == nullptr || client->client_id == 0) return hal::kOk;
  // The copy is made before taking the lock so that the lock is held only for the table update.
  cf::StringRef bundle = nullptr;
  if (cf::StringRef given = cf::as_string(static_cast<cf::TypeRef>(client->bundle_id))) {
    bundle = cf::string_create(cf::string_data(given), cf::string_length(given));
  }
  {
    StateLock lock;
    for (ClientSlot& slot : gClients) {
      if (slot.client_id.load(std::memory_order_relaxed) != 0) continue;
      slot.pid = client->pid;
      slot.bundle_id = bundle;
      slot.pair.exchange(pair_for(slot.pid, slot.bundle_id));
      slot.io_log_count.exchange(0);
      slot.client_id.store(client->client_id, std::memory_order_release);
      return hal::kOk;
    }
  }
  // All slots taken: the client is served as an unknown one (pair 0) and is not listed.
  cf::release(cf::as_type(bundle));
  return hal::kOk;
}

hal::Status remove_client(hal::ObjectId device, const hal::ClientInfo* client) {
  if (device != kMicId || client == nullptr || client->client_id == 0) return hal::kOk;
  cf::StringRef bundle = nullptr;
  {
    StateLock lock;
    for (ClientSlot& slot : gClients) {
      if (slot.client_id.load(std::memory_order_relaxed) != client->client_id) continue;
      slot.client_id.store(0, std::memory_order_release);
      // A departed client's pair must not reach whoever looks the slot up next.
      slot.pair.exchange(0);
      bundle = slot.bundle_id;
      slot.bundle_id = nullptr;
      break;
    }
  }
  cf::release(cf::as_type(bundle));
  return hal::kOk;
}

hal::Status update_routing(cf::DictionaryRef dict) {
  cf::DictionaryRef copy = cf::dictionary_copy(dict);
  if (copy == nullptr) return hal::kIllegalOperation;
  cf::DictionaryRef previous;
  {
    StateLock lock;
    previous = gRoutingDict;
    gRoutingDict = copy;
    parse_routing(gRoutingDict);
    recompute_pairs();
  }
  cf::release(cf::as_type(previous));
  if (const hal::HostInterface* host = gHost.load(std::memory_order_acquire)) {
    if (host->properties_changed != nullptr) {
      const hal::PropertyAddress changed{kPropRouting, hal::kScopeGlobal, hal::kElementMain};
      host->properties_changed(host, kMicId, 1, &changed);
    }
  }
  return hal::kOk;
}

cf::DictionaryRef copy_routing() {
  {
    StateLock lock;
    if (gRoutingDict != nullptr) {
      return cf::as_dictionary(cf::retain(cf::as_type(gRoutingDict)));
    }
  }
  return cf::dictionary_create_mutable(0);
}

cf::ArrayRef copy_client_list() {
  struct Entry {
    std::uint32_t client;
    std::int32_t pid;
    std::int32_t pair;
    cf::StringRef bundle_id;
  };
  // The walk holds the lock; the values are built after it, from a snapshot of the table.
  Entry entries[kClientSlots];
  int count = 0;
  {
    StateLock lock;
    for (ClientSlot& slot : gClients) {
      const std::uint32_t id = slot.client_id.load(std::memory_order_relaxed);
      if (id == 0) continue;
      entries[count++] = {id, slot.pid, slot.pair.load(std::memory_order_relaxed),
                          cf::as_string(cf::retain(cf::as_type(slot.bundle_id)))};
    }
  }
  cf::Array* list = cf::array_create_mutable(std::size_t(count));
  cf::Ref<cf::String> k_client(cf::string_create("client"));
  cf::Ref<cf::String> k_pid(cf::string_create("pid"));
  cf::Ref<cf::String> k_pair(cf::string_create("pair"));
  cf::Ref<cf::String> k_bundle(cf::string_create("bundle_id"));
  cf::Ref<cf::String> empty(cf::string_create(""));
  for (int i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    cf::Dictionary* d = cf::dictionary_create_mutable(4);
    if (d != nullptr) {
      set_number(d, k_client.get(), std::int32_t(e.client));
      set_number(d, k_pid.get(), e.pid);
      set_number(d, k_pair.get(), e.pair);
      cf::dictionary_set(d, cf::as_type(k_bundle.get()),
                         cf::as_type(e.bundle_id != nullptr ? e.bundle_id : empty.get()));
      cf::array_append(list, cf::as_type(d));
      cf::release(cf::as_type(d));
    }
    cf::release(cf::as_type(e.bundle_id));
  }
  return list;
}

ClientSlot* find_client(std::uint32_t client_id) {
  if (client_id == 0) return nullptr;
  for (ClientSlot& slot : gClients) {
    if (slot.client_id.load(std::memory_order_acquire) == client_id) return &slot;
  }
  return nullptr;
}

}  // namespace zc_audio_driver

namespace zc_audio_driver {

hal::Status ZC_AddDeviceClient(hal::DriverRef driver, hal::ObjectId device,
                               const hal::ClientInfo* client) {
  if (!is_driver(driver)) return hal::kBadObject;
  return add_client(device, client);
}

hal::Status ZC_RemoveDeviceClient(hal::DriverRef driver, hal::ObjectId device,
                                  const hal::ClientInfo* client) {
  if (!is_driver(driver)) return hal::kBadObject;
  return remove_client(device, client);
}

}  // namespace zc_audio_driver
