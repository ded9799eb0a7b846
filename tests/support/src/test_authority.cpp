/*
 * Makes a throwaway certificate authority and a server certificate signed by it, using the openssl
 * command in a temporary directory.
 */
#include "zc_test/test_authority.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zc_test {

namespace {

// The tool's own output is discarded, so the exception names the command that failed.
void run_openssl(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test certificate step failed: " + command);
}

}  // namespace

TestAuthority::TestAuthority(Names names) {
  const std::filesystem::path& dir = dir_.path();
  const auto d = "'" + dir.string() + "'";
  // Clients that connect by address need the IP entry, as a DNS name does not match one. The
  // temporary stream closes at the end of the statement, so the file is complete before openssl
  // reads it.
  std::ofstream(dir / "ext.cnf") << (names == Names::kLocalhostOnly
                                         ? "subjectAltName=DNS:localhost\n"
                                         : "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
                                  << "basicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
  run_openssl(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=Harkwell Test Authority' -keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  run_openssl(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost -keyout " +
      d + "/server.key -out " + d + "/server.csr");
  // Needs the files of both earlier steps, and takes the extensions from ext.cnf because the
  // request carries none.
  run_openssl("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " +
              d + "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
}

}  // namespace zc_test
