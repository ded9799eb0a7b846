#pragma once
// A running SHA-256 (OpenSSL) and a buffered file reader that reports I/O errors by path.
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zc_speaker::model {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; call once.
  std::string hex_digest();

 private:
  EVP_MD_CTX* ctx_;
};

// Reads the whole file in 8 KiB pieces, handing each to `piece`. Throws zc_core::Error
// "<path>: <reason>" when the file cannot be opened or read.
void read_pieces(const std::filesystem::path& path,
                 const std::function<void(std::string_view)>& piece);

}  // namespace zc_speaker::model
