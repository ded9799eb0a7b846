#pragma once
// Record identifiers, text timestamps and browser-tab source identifiers. Stateless and safe to
// call from any thread at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zc_core {

// A new ULID in lower-case Crockford base-32 (26 characters): 48 bits of Unix milliseconds, then
// 80 bits from the calling thread's cryptographically seeded generator. Sorts by creation time.
std::string new_id();

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters, milliseconds truncated).
std::string now_iso();

// True when `id` has 1 to 64 bytes, each an ASCII letter or digit: safe inside a file name.
bool is_valid_id(std::string_view id);

// The source identifier of one browser tab: compact JSON [browser,tab] or, when a client id is
// given, [browser,client,tab]; an absent browser is null.
std::string chromium_source_id(const std::optional<std::string>& browser, std::int64_t tab_id,
                               const std::optional<std::string>& browser_client_id);

}  // namespace zc_core
