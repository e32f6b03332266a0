/*
 * Makes a key pair with OpenSSL, exports its public half as PEM and signs bytes with its private
 * half; when generation fails the object holds no key, and both other methods then return an empty
 * string.
 */
#include "support/signing_key.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace kestrio::test {

SigningKey SigningKey::Generate(int kind) {
  SigningKey k;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(kind, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      (kind != EVP_PKEY_RSA || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1) &&
      EVP_PKEY_keygen(ctx.get(), &raw) == 1) {
    // Copies of a SigningKey share this one key, and the last of them frees it.
    k.pkey_.reset(raw, &EVP_PKEY_free);
  }
  return k;
}

std::string SigningKey::PublicPem() const {
  if (!pkey_) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pkey_.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SigningKey::Sign(const std::string& bytes) const {
  if (!pkey_) return {};
  // Ed25519 hashes internally and requires a null digest here.
  const EVP_MD* md = EVP_PKEY_base_id(pkey_.get()) == EVP_PKEY_RSA ? EVP_sha256() : nullptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t len = 0;
  // With a null buffer the call only reports the size needed, for example 64 bytes for Ed25519;
  // the second call writes the signature.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, bytes.size()) != 1)
    return {};
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, bytes.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

}  // namespace kestrio::test
