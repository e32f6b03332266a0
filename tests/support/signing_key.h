#pragma once
// A key pair made at test time for detached signatures (Ed25519 or RSA-2048 with SHA-256), as the
// publisher of a new installer would sign it.

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace kestrio::test {

class SigningKey {
 public:
  // kind: EVP_PKEY_ED25519, EVP_PKEY_RSA or any other key kind OpenSSL can make.
  static SigningKey Generate(int kind);

  std::string PublicPem() const;
  // The raw signature of bytes (empty for a kind that cannot sign).
  std::string Sign(const std::string& bytes) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

}  // namespace kestrio::test
