/*
 * Pins down which addresses may carry a key: https ones, and plain http ones whose host is
 * loopback. A table drives the yes-or-no check, and a second test covers the throwing variant,
 * whose error must be the caller's own text.
 */
#include "zc_net/secret_transport.hpp"

#include <gtest/gtest.h>

#include "zc_core/error.hpp"

namespace zc_net {
namespace {

TEST(SecretTransport, OnlyHttpsOrLoopbackMayCarryAKey) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://API.EXAMPLE.COM/v1", true},
      {"https://10.0.0.5:8443/", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.255.3.4/", true},
      {"http://[::1]:9000/v1", true},
      {"http://localhost:1234/v1", true},
      {"http://LocalHost/v1", true},
      {"HTTP://127.0.0.1/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://192.168.1.20:8000/v1", false},
      {"http://10.0.0.5/", false},
      {"http://api.example.com/v1", false},
      {"http://localhost@evil.example/v1", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.256/", false},
      // Shorthand and hexadecimal forms reach 127.0.0.1 too: the transfer normalises them the same way.
      {"http://127.1/", true},
      {"http://0x7f000001/", true},
      {"ftp://127.0.0.1/", false},
      {"ws://localhost/", false},
      {"localhost:8080", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_carry_secret(c.url), c.allowed) << c.url;
  }
}

TEST(SecretTransport, RefusalCarriesTheCallersMessage) {
  EXPECT_NO_THROW(require_secret_transport("https://api.example.com", "x"));
  try {
    require_secret_transport("http://api.example.com",
                             "openai address must use https:// to send a key");
    // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
    FAIL() << "no refusal";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "openai address must use https:// to send a key");
  }
}

}  // namespace
}  // namespace zc_net
