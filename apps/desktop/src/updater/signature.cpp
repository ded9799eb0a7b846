/*
 * Checks an Ed25519 signature over the package's bytes with OpenSSL, taking key and signature as
 * Base64 text. An unusable key or a failed set-up throws, while a malformed or non-matching
 * signature returns false, so callers must handle both outcomes. The smart pointers free the
 * OpenSSL objects on each path, throws included.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

#include "harkwell_desktop/updater/package.hpp"

namespace harkwell_desktop::updater {

namespace {

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // A 64-byte signature is 88 characters ending in "==": its 22 groups decode to 66 bytes, and the
  // two steps below cut that to 64.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (clean.size() >= 1 && clean.back() == '=') --size;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool signature_valid(std::string_view package, std::string_view signature,
                     std::string_view public_key) {
  const auto key_bytes = base64_decode(public_key);
  if (!key_bytes) throw zc_core::Error("update key is not Base64");
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  // Exactly 32 bytes are taken as the raw key, other lengths as a DER SubjectPublicKeyInfo.
  if (key_bytes->size() == 32) {
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), 32));
  } else {
    // d2i_PUBKEY moves the pointer it is given, hence a separate one.
    const unsigned char* p = key_bytes->data();
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(key_bytes->size())));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  }
  if (!key) throw zc_core::Error("update key is not an Ed25519 public key");
  const auto sig = base64_decode(signature);
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named, as Ed25519 does its own hashing and takes the message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw zc_core::Error("signature check could not start");
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(package.data()),
                          package.size()) == 1;
}

}  // namespace harkwell_desktop::updater
