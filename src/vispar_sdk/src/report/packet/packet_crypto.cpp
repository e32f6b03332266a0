/*
 * Supplies the byte transformations for report packets: gzip and AES-128-CBC in both directions,
 * and RSA encryption of a short text into Base64. Requests are compressed before they are
 * encrypted; answers are decrypted and then inflated, and the padding left by decryption lies
 * behind the gzip member, where inflate has already stopped. Failures come back as nullopt, or as
 * an empty string from the RSA and Base64 functions. State is local to a call except for the
 * deflate stream, which belongs to its thread.
 */
#include "vispar_sdk/src/report/packet/packet_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <memory>
#include <new>

#include "vispar_sdk/src/report/vispar_settings.h"

namespace Vispar {

namespace {

constexpr size_t kZlibStep = 16384;

// This deleter and the three below free the OpenSSL objects on the early returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// One cipher context per call, so concurrent encryptions share no chaining state.
std::optional<std::string> AesCbc(std::string_view key, std::string_view in, bool encrypt) {
  if (key.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) return std::nullopt;
  // Must follow the init call, which sets up the cipher. With padding off, the final step neither
  // strips nor checks the last block.
  if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // OpenSSL takes and returns lengths as int; the margin keeps the input plus one padding block
  // within that range.
  if (in.size() > static_cast<size_t>(INT32_MAX) - 32) return std::nullopt;
  std::string out;
  try {
    // Padding adds at most one block: 20 bytes give n1 = 16 and n2 = 16, 32 in total, and 16 bytes
    // also give 32.
    out.resize(in.size() + 16);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

namespace {

// Setting up a deflate stream costs far more than compressing one event, so each thread keeps
// its stream and resets it per packet.
class Deflater {
 public:
  // 31 is the largest window, 15, plus 16, which asks zlib for the gzip wrapper.
  Deflater() { ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  // A copy would share zlib's internal state and end it twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Has to come before each use, since the previous packet may have stopped halfway on a failed
  // allocation.
  z_stream* Reset() { return ok_ && deflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> GzipCompress(std::string_view plain) {
  // avail_in is 32 bits wide; a longer input would be cut by the cast.
  if (plain.size() > UINT32_MAX) return std::nullopt;
  thread_local Deflater deflater;
  z_stream* zs = deflater.Reset();
  if (!zs) return std::nullopt;
  std::string out;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs->avail_in = static_cast<uInt>(plain.size());
  int rc;
  try {
    do {
      const size_t had = out.size();
      out.resize(had + kZlibStep);
      // Set anew in each round because resize may have moved the buffer.
      zs->next_out = reinterpret_cast<Bytef*>(out.data() + had);
      zs->avail_out = kZlibStep;
      // Z_OK means the output room ran out before the end. For 20000 compressed bytes the first
      // round yields 16384 and the second 3616 with Z_STREAM_END.
      rc = deflate(zs, Z_FINISH);
      out.resize(had + kZlibStep - zs->avail_out);
    } while (rc == Z_OK);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> GzipDecompress(std::string_view data, size_t max_size) {
  if (data.size() > UINT32_MAX) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  bool ok = true;
  try {
    for (;;) {
      const size_t had = out.size();
      out.resize(had + kZlibStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      zs.avail_out = kZlibStep;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      out.resize(had + kZlibStep - zs.avail_out);
      // Z_BUF_ERROR is left out because it only reports that no progress was possible; the room
      // check below then ends the loop.
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      // Checked after each step, so a small input that inflates enormously is stopped at most
      // 16384 bytes past the limit.
      if (out.size() > max_size) {
        ok = false;
        break;
      }
      // A step that leaves room ends the loop: the member is complete or the input ran out.
      if (rc == Z_STREAM_END || zs.avail_out != 0) break;
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // The loop leaves by break, and the allocation failure is caught, so that the stream is released
  // here on each path.
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view plain) {
  return AesCbc(key, plain, true);
}

std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view cipher) {
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  return AesCbc(key, cipher, false);
}

std::string RsaWrapSessionKey(std::string_view text, std::string_view public_key_pem) {
  if (public_key_pem.empty() || public_key_pem.size() > INT32_MAX) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, and the padding set below applies to RSA only.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return {};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = 0;
  // The call without a buffer asks for the size. PKCS#1 v1.5 takes at least 11 bytes, so a
  // 1024-bit key holds at most 117 bytes of text; longer text fails.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, text.size()) <= 0) return {};
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, text.size()) <= 0) return {};
  out.resize(n);
  return Base64Encode(out);
}

std::string RsaWrapSessionKey(std::string_view text) { return RsaWrapSessionKey(text, ReportPublicKeyPem()); }

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Three bytes become four characters, so this bound keeps the encoded length within int.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) / 4 * 3) return {};
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 4 bytes need 8 characters and 9
  // bytes of room, and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace Vispar
