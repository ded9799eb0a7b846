/*
 * Computes SHA-256 through OpenSSL's EVP interface and reads files in pieces, so that a large file
 * can be hashed without holding it whole. Calls to update feed the digest, and a single hex_digest
 * ends it.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zc_core/error.hpp"

namespace zc_speaker::model {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw zc_core::Error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    throw zc_core::Error("SHA-256 failed");
  }
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This finalises the context, so no update may follow.
  if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1) throw zc_core::Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xA3 becomes "a3".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

void read_pieces(const std::filesystem::path& path,
                 const std::function<void(std::string_view)>& piece) {
  const auto fail = [&path](int err) {
    throw zc_core::Error(path.string() + ": " + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  // Closes the file on each way out, including an exception from piece.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) return;
    // The view points into buffer, which the next read overwrites, so piece must copy what it
    // keeps.
    piece(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace zc_speaker::model
