#pragma once
// TestAuthority: a certificate authority and a server certificate for "localhost" (and, unless
// asked otherwise, 127.0.0.1) that `openssl` makes in a temporary folder (nothing is committed),
// for loopback peers that speak TLS. Immutable once made; the files go with it.
#include <filesystem>

#include "zc_test/temp_dir.hpp"

namespace zc_test {

class TestAuthority {
 public:
  // Which names the server certificate carries: a peer reached by its address must fail the
  // host-name check when it carries the name only.
  enum class Names { kLocalhostAndLoopbackIp, kLocalhostOnly };

  // Makes the files; throws std::runtime_error when openssl fails.
  explicit TestAuthority(Names names = Names::kLocalhostAndLoopbackIp);

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }  // trust this
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"zc-tls"};
};

}  // namespace zc_test
