/*
 * Makes a throwaway Ed25519 key pair and uses it to sign files, and packs folders into gzipped tar
 * archives. The work is done by the openssl and tar command-line tools through a shell. The
 * constructor writes the private key that later signatures read, so the signer's directory must
 * last as long as it does.
 */
#include "zc_test/update_signer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zc_test {

namespace {

std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("could not run: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit status throws and drops the output.
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

UpdateSigner::UpdateSigner() {
  const auto key = dir_.path() / "key.pem";
  output_of("openssl genpkey -algorithm ed25519 -out " + quoted(key) + " 2>&1");
  // The raw key is the last 32 bytes of its DER form.
  public_key_ = output_of("openssl pkey -in " + quoted(key) +
                          " -pubout -outform DER | tail -c 32 | base64 -w0");
}

std::string UpdateSigner::sign(const std::filesystem::path& file) const {
  return output_of("openssl pkeyutl -sign -rawin -inkey " + quoted(dir_.path() / "key.pem") +
                   " -in " + quoted(file) + " | base64 -w0");
}

void UpdateSigner::pack(const std::filesystem::path& folder, const std::filesystem::path& out) {
  output_of("tar -czf " + quoted(out) + " -C " + quoted(folder) + " . 2>&1");
}

}  // namespace zc_test
