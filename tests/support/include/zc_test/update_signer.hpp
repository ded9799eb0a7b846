#pragma once
// UpdateSigner: an Ed25519 key made with `openssl genpkey` for this run (never committed), and
// the update packages signed with it: a .tar.gz of a folder (`tar`), its Base64 signature
// (`openssl pkeyutl -sign -rawin`). Owned by one test or benchmark.
#include <filesystem>
#include <string>

#include "zc_test/temp_dir.hpp"

namespace zc_test {

class UpdateSigner {
 public:
  // Makes the key; throws std::runtime_error when openssl fails.
  UpdateSigner();

  // Base64 of the raw 32-byte public key.
  const std::string& public_key() const { return public_key_; }
  // Base64 of the signature over the file's bytes.
  std::string sign(const std::filesystem::path& file) const;
  // Packs the content of `folder` (its entries at the top) into `out` with tar and gzip.
  static void pack(const std::filesystem::path& folder, const std::filesystem::path& out);

 private:
  TempDir dir_{"zc-update-key"};
  std::string public_key_;
};

// The whole file.
std::string read_file(const std::filesystem::path& file);

}  // namespace zc_test
