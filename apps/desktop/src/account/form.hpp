#pragma once
// URL-encoded form data (application/x-www-form-urlencoded): the bodies and queries the sign-in
// and the token refresh send, and the query a sign-in callback receives.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harkwell_desktop::account {

// Pairs in their order; a space becomes "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Every pair of `query` (without "?"), decoded; nothing when a pair does not decode to UTF-8, a
// "%" is not followed by two hex digits, or one of the `unique` keys stands twice.
std::optional<std::map<std::string, std::string>> form_decode(
    std::string_view query, const std::vector<std::string_view>& unique);

}  // namespace harkwell_desktop::account
