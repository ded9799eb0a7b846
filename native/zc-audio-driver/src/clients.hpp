#pragma once
// The Mic's client table and the routing table that gives each client its stereo pair. The
// property operations change both under gStateMutex; the IO path only looks clients up, without
// the lock: registration writes the client id last and removal clears it first, and a pair is
// always written whole, so a lookup never sees a half-filled slot.
#include <cstdint>

#include "cf/cf.hpp"
#include "hal/types.hpp"

namespace zc_audio_driver {

struct ClientSlot;

hal::Status add_client(hal::ObjectId device, const hal::ClientInfo* client);
hal::Status remove_client(hal::ObjectId device, const hal::ClientInfo* client);

// Replaces the routing dictionary with an immutable copy of `dict`, re-parses the routes, gives
// every client its new pair and then tells the host. `nope` when memory ran out.
hal::Status update_routing(cf::DictionaryRef dict);
// The routing dictionary, retained, or a new empty one when none was ever set. Caller owns it.
cf::DictionaryRef copy_routing();
// A new array of one dictionary per client in use, in slot order. Caller owns it.
cf::ArrayRef copy_client_list();

// IO path: the slot of `client_id`, or null when it holds none. Client id 0 never matches.
ClientSlot* find_client(std::uint32_t client_id);

}  // namespace zc_audio_driver
