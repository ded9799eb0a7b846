#pragma once
// Sha256: a running SHA-256 for bytes that arrive in pieces (a download hashed while it streams).
// One object per stream; not safe to share between threads.
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zc_speaker::model {

class Sha256 {
 public:
  // Throws zc_core::Error "SHA-256 is unavailable" when the crypto library cannot provide it.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; call once.
  std::string hex_digest();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace zc_speaker::model
