#pragma once
// utils: MD5 of texts and files, XXTEA and Base64.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// RFC 1321 MD5, fed in pieces. Finish() wipes the context.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, uint32_t length);
  // The 16 digest bytes.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// MD5 of a text as 32 upper-case hexadecimal digits.
std::string TextMd5(std::string_view text);
// MD5 of a file (a Windows-form path) as 32 upper-case hexadecimal digits; "null" when the file
// cannot be opened or a read fails.
std::string FileMd5(std::u16string_view path);
std::string FileMd5(std::string_view path);

// XXTEA in the byte conventions of the common open-source xxtea library: the key is the first 16
// bytes of the key text (zero after a NUL, zero-padded); the plain text's length is stored in an
// appended word. Empty input fails.
std::optional<std::string> XxteaEncrypt(const void* data, size_t length, std::string_view key);
std::optional<std::string> XxteaDecrypt(const void* data, size_t length, std::string_view key);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Lenient decoding: the text is read to its first NUL; empty or a length that is not a multiple
// of 4 gives nothing; characters outside the alphabet are not rejected (they count as 0).
std::optional<std::string> Base64Decode(std::string_view text);

// Base64 of XxteaEncrypt; "" when encryption fails.
std::string EncryptToBase64(std::string_view key, std::string_view bytes);
// XxteaDecrypt of the Base64 text; "" on any failure.
std::string DecryptFromBase64(std::string_view key, std::string_view text);

namespace detail {
// The bare block cipher on 32-bit words with a 16-byte key (exposed for the cipher's own tests).
void XxteaEncryptWords(uint32_t* v, size_t n, const uint8_t key[16]);
void XxteaDecryptWords(uint32_t* v, size_t n, const uint8_t key[16]);
}  // namespace detail

}  // namespace utils
