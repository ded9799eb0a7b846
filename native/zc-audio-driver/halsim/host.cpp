/*
 * Plays the audio server for a driver library loaded into this process. Loading claims the
 * process, opens the library, installs the test hooks, obtains the driver reference and
 * initializes it, in that order; once the claim is made, a failing step throws and the destructor
 * unwinds the rest. Afterwards property and client calls go through the driver's table, while the
 * driver's callbacks land in the notification list. That list and the client list share one mutex,
 * which is not held across calls into the driver.
 */
#include "halsim/host.hpp"

#include <dlfcn.h>

#include "hal/properties.hpp"
#include "host_impl.hpp"
#include "zc_audio_driver/devices.hpp"
#include "zc_core/error.hpp"

namespace halsim {

namespace {

using zc_audio_driver::kMicId;

std::atomic<bool> g_host_alive{false};

hal::Status record_change(const hal::HostInterface* host, hal::ObjectId object, std::uint32_t count,
                          const hal::PropertyAddress* addresses) {
  // The interface is the table's first member, so the driver's pointer to it is also the table's
  // address, and self leads back to the host.
  auto* impl = reinterpret_cast<const Host::Impl::Table*>(host)->self;
  Notification n{object, {}};
  if (addresses != nullptr) n.addresses.assign(addresses, addresses + count);
  std::lock_guard lock(impl->mu);
  impl->notifications.push_back(std::move(n));
  return hal::kOk;
}

template <class F>
F symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

hal::ClientInfo client_info(const Client& c, cf::StringRef bundle) {
  return hal::ClientInfo{c.id, c.pid, 1, bundle};
}

}  // namespace

std::unique_ptr<Host> Host::load(const std::filesystem::path& bundle, ClockMode clock) {
  // The exchange tests and claims in one step. A losing caller throws before a Host exists, so no
  // destructor runs to clear the winner's claim.
  if (g_host_alive.exchange(true)) {
    throw zc_core::Error("Another simulated audio server already hosts the driver");
  }
  std::unique_ptr<Host> host(new Host());
  host->impl_ = std::make_unique<Impl>(clock == ClockMode::kManual);
  Impl& impl = *host->impl_;
  // From here on the destructor undoes whatever was done, the claim on the process included.
  host->bundle_ = read_bundle(bundle);
  impl.handle = dlopen(host->bundle_.executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (impl.handle == nullptr) {
    const char* why = dlerror();
    throw zc_core::Error("Cannot load the driver: " + std::string(why != nullptr ? why : "?"));
  }
  // Installed before the factory runs, so that lines logged while the driver is created and
  // initialized are captured too.
  if (auto set_log = symbol<hal::SetLogSinkFunction>(impl.handle, hal::kSetLogSinkSymbol)) {
    set_log(&detail::LogCapture::sink, &impl.log);
  }
  // Manual mode requires this hook, since the driver would otherwise follow real time while the
  // pacer stands still.
  if (auto set_clock = symbol<hal::SetClockFunction>(impl.handle, hal::kSetClockSymbol)) {
    set_clock(impl.pacer.manual() ? &detail::Pacer::manual_now : nullptr, &impl.pacer);
  } else if (impl.pacer.manual()) {
    throw zc_core::Error("The driver has no test clock");
  }

  auto factory = symbol<hal::FactoryFunction>(impl.handle, host->bundle_.factory.c_str());
  if (factory == nullptr) throw zc_core::Error("The driver lacks " + host->bundle_.factory);
  auto created = static_cast<hal::DriverRef>(factory(nullptr, &hal::kPlugInTypeUuid));
  if (created == nullptr) throw zc_core::Error("The driver's factory refused the plug-in type");
  void* queried = nullptr;
  if ((*created)->query_interface(created, hal::kDriverInterfaceUuid, &queried) != hal::kOk ||
      queried == nullptr) {
    throw zc_core::Error("The driver does not answer the driver interface");
  }
  host->driver_ = static_cast<hal::DriverRef>(queried);
  // The driver receives this table's address, so it must be filled before initialize and must not
  // move; Impl sits on the heap and keeps it in place.
  impl.table = {{&record_change}, &impl};
  const hal::Status s = host->ops().initialize(host->driver_, &impl.table.iface);
  if (s != hal::kOk) throw zc_core::Error("The driver failed to initialize: " + std::to_string(s));
  return host;
}

// The order matters: the IO threads call into the driver and must end first, clients leave before
// the release, and the library closes after that because it holds the driver's code.
Host::~Host() {
  if (impl_) {
    stop_feed();
    stop_mic();
    if (driver_ != nullptr) {
      // Swapped out under the lock but removed without it: a driver that reports a change from
      // inside the call enters record_change, which takes the same mutex.
      std::vector<std::pair<hal::ObjectId, Client>> left;
      {
        std::lock_guard lock(impl_->mu);
        left.swap(impl_->clients);
      }
      for (auto it = left.rbegin(); it != left.rend(); ++it) {
        cf::Ref<cf::String> b(
            it->second.bundle_id ? cf::string_create(it->second.bundle_id->c_str()) : nullptr);
        const hal::ClientInfo info = client_info(it->second, b.get());
        ops().remove_device_client(driver_, it->first, &info);
      }
      ops().release(driver_);
    }
    if (impl_->handle != nullptr) dlclose(impl_->handle);
  }
  g_host_alive = false;
}

hal::Status Host::get(hal::ObjectId object, const hal::PropertyAddress& address, std::uint32_t size,
                      void* data, std::uint32_t* out_size, std::uint32_t qualifier_size,
                      const void* qualifier) const {
  return ops().get_property_data(driver_, object, 0, &address, qualifier_size, qualifier, size,
                                 out_size, data);
}

hal::Status Host::set(hal::ObjectId object, const hal::PropertyAddress& address, std::uint32_t size,
                      const void* data) const {
  return ops().set_property_data(driver_, object, 0, &address, 0, nullptr, size, data);
}

// The property data is the reference itself, so the driver gets the address of a pointer and the
// size of a pointer.
hal::Status Host::set_routing(cf::DictionaryRef routing) const {
  return set(kMicId, {zc_audio_driver::kPropRouting, hal::kScopeGlobal, hal::kElementMain},
             sizeof(routing), &routing);
}

// Reads a Mic property whose value is a cf value; the caller owns what comes back.
cf::Ref<cf::Object> Host::copy_mic_value(std::uint32_t selector) const {
  cf::TypeRef value = nullptr;
  std::uint32_t size = 0;
  const hal::Status s =
      get(kMicId, {selector, hal::kScopeGlobal, hal::kElementMain}, sizeof(value), &value, &size);
  if (s != hal::kOk) {
    throw zc_core::Error("Reading a property of the Mic failed with status " + std::to_string(s));
  }
  return cf::Ref<cf::Object>(value);
}

cf::Ref<cf::Dictionary> Host::routing() const {
  const cf::Ref<cf::Object> value = copy_mic_value(zc_audio_driver::kPropRouting);
  // The local value drops its reference on return, so the dictionary takes one of its own. A value
  // of another type gives an empty Ref.
  return cf::Ref<cf::Dictionary>::retained(cf::as_dictionary(value.get()));
}

std::vector<ListedClient> Host::clients() const {
  const cf::Ref<cf::Object> value = copy_mic_value(zc_audio_driver::kPropClientList);
  std::vector<ListedClient> out;
  cf::ArrayRef list = cf::as_array(value.get());
  for (std::size_t i = 0; i < cf::array_count(list); ++i) {
    cf::DictionaryRef d = cf::as_dictionary(cf::array_at(list, i));
    auto number = [&](const char* key) {
      return std::int32_t(cf::number_int64(cf::as_number(cf::dictionary_get(d, key))));
    };
    out.push_back({number("client"), number("pid"), number("pair"),
                   cf::string_data(cf::as_string(cf::dictionary_get(d, "bundle_id")))});
  }
  return out;
}

void Host::add_client(hal::ObjectId device, const Client& client) {
  cf::Ref<cf::String> bundle(client.bundle_id ? cf::string_create(client.bundle_id->c_str())
                                              : nullptr);
  const hal::ClientInfo info = client_info(client, bundle.get());
  // The driver learns of the client before the list does, so a running Mic thread cannot pick up
  // an id the driver has not been told about.
  ops().add_device_client(driver_, device, &info);
  std::lock_guard lock(impl_->mu);
  impl_->clients.emplace_back(device, client);
}

void Host::remove_client(hal::ObjectId device, std::uint32_t client_id) {
  // The client leaves the list first, so Mic cycles that collect their ids later skip it.
  std::optional<Client> client;
  {
    std::lock_guard lock(impl_->mu);
    for (auto it = impl_->clients.begin(); it != impl_->clients.end(); ++it) {
      if (it->first == device && it->second.id == client_id) {
        client = it->second;
        impl_->clients.erase(it);
        break;
      }
    }
  }
  // An id that is not on the list is still passed on, with pid 0 and no bundle id.
  if (!client) client = Client{client_id, 0, std::nullopt};
  cf::Ref<cf::String> bundle(client->bundle_id ? cf::string_create(client->bundle_id->c_str())
                                               : nullptr);
  const hal::ClientInfo info = client_info(*client, bundle.get());
  ops().remove_device_client(driver_, device, &info);
}

std::vector<Notification> Host::notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notifications;
}

std::vector<std::string> Host::log_lines() const {
  return impl_->log.lines();
}
std::uint64_t Host::log_count() const {
  return impl_->log.count();
}

std::uint64_t Host::now() const {
  return impl_->pacer.now();
}

void Host::advance(std::uint64_t ticks) {
  impl_->pacer.advance(ticks);
}

// The fraction of a tick is cut off: at 48000 frames a second, 512 frames would make 10666666
// ticks.
void Host::advance_frames(double frames) {
  advance(std::uint64_t(frames * 1e9 / zc_audio_driver::kSampleRate));
}

}  // namespace halsim
