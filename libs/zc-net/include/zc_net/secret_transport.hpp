#pragma once
// The one rule for sending a key or token: only over https://, or over http:// to this machine.
// Every client that puts a secret in a request checks its address with it before connecting.
#include <string_view>

namespace zc_net {

// True when `url` is https://, or http:// to a loopback host (127.0.0.0/8 written as four decimal
// numbers, [::1], or "localhost"), compared without regard to case. The host is the one the
// request would reach: "http://localhost@evil.example" is not loopback. An address that does not
// parse, or of any other scheme, is false.
bool may_carry_secret(std::string_view url);

// Throws zc_core::Error(message) unless may_carry_secret(url).
void require_secret_transport(std::string_view url, std::string_view message);

}  // namespace zc_net
