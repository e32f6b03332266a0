#include "common/utils/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"

namespace utils {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(const void* data, uint32_t length) {
  if (ctx_ && length) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length);
}

// Returns 16 raw bytes, which the callers here turn into hexadecimal. The context is started
// again, so the object can take a new message.
std::string Md5::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  if (ctx_) {
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &n);
    EVP_MD_CTX_reset(static_cast<EVP_MD_CTX*>(ctx_));  // wipes the state
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
  }
  return std::string(reinterpret_cast<char*>(digest), 16);
}

std::string TextMd5(std::string_view text) {
  Md5 md5;
  md5.Update(text.data(), static_cast<uint32_t>(text.size()));
  return ToHexUpper(md5.Finish());
}

std::string FileMd5(std::string_view path) {
  // Only a regular file can be opened "as a file": a folder, a FIFO or a device gives "null".
  // O_NONBLOCK so that opening a FIFO without a writer does not wait (it has no effect on the
  // reads of a regular file).
  int fd = ::open(sysroot::ToNative(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "null";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "null";
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5 md5;
  std::vector<char> block(65536);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The digest of what was read is not the file's: a package check must not pass on it.
      ::close(fd);
      return "null";
    }
    if (n == 0) break;
    md5.Update(block.data(), static_cast<uint32_t>(n));
  }
  ::close(fd);
  return ToHexUpper(md5.Finish());
}

std::string FileMd5(std::u16string_view path) { return FileMd5(WideToUtf8(path)); }

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

// Uses at most 16 bytes, stops at the first zero byte and fills up with zeros: "AB" gives
// 0x00004241 as first word and 0 for the rest.
void KeyWords(std::string_view key, uint32_t k[4]) {
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < 16 && i < key.size() && key[i] != '\0'; ++i) bytes[i] = static_cast<uint8_t>(key[i]);
  for (int i = 0; i < 4; ++i)
    k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
}

// Little-endian on every machine: the bytes 01 02 03 04 05 become 0x04030201 and 0x00000005.
std::vector<uint32_t> ToWords(const uint8_t* p, size_t n) {
  std::vector<uint32_t> w((n + 3) / 4, 0);
  for (size_t i = 0; i < n; ++i) w[i / 4] |= static_cast<uint32_t>(p[i]) << (8 * (i % 4));
  return w;
}

// n may be at most four times the word count; a smaller n cuts off padding.
std::string FromWords(const std::vector<uint32_t>& w, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(w[i / 4] >> (8 * (i % 4)));
  return out;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Works in place and leaves fewer than two words unchanged. Short inputs get more rounds: 32 for
// two words, 23 for three, 6 for more than 52.
void Encrypt(std::vector<uint32_t>& v, const uint32_t k[4]) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t z = v[n - 1], y, sum = 0;
  for (size_t q = 6 + 52 / n; q > 0; --q) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    // The words form a ring, so the last one takes the first as its right neighbour. Mx needs p
    // here, which the loop left at n - 1.
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decrypt(std::vector<uint32_t>& v, const uint32_t k[4]) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t z, y = v[0];
  // Starts at the sum Encrypt ended with, modulo 2^32, and steps back through the same rounds.
  // kDelta is odd, so the sum cannot reach 0 before the last of them.
  uint32_t sum = static_cast<uint32_t>((6 + 52 / n) * kDelta);
  while (sum != 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

}  // namespace

namespace detail {
// Here all 16 key bytes count, zero bytes included, while KeyWords stops at the first zero.
void XxteaEncryptWords(uint32_t* v, size_t n, const uint8_t key[16]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (static_cast<uint32_t>(key[4 * i + 3]) << 24);
  std::vector<uint32_t> w(v, v + n);
  Encrypt(w, k);
  std::copy(w.begin(), w.end(), v);
}
void XxteaDecryptWords(uint32_t* v, size_t n, const uint8_t key[16]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (static_cast<uint32_t>(key[4 * i + 3]) << 24);
  std::vector<uint32_t> w(v, v + n);
  Decrypt(w, k);
  std::copy(w.begin(), w.end(), v);
}
}  // namespace detail

std::optional<std::string> XxteaEncrypt(const void* data, size_t length, std::string_view key) {
  if (length == 0 || length > 0xFFFFFFFFu) return std::nullopt;
  uint32_t k[4];
  KeyWords(key, k);
  auto v = ToWords(static_cast<const uint8_t*>(data), length);
  // The count also guarantees the two words the cipher needs. Five bytes become two data words and
  // the count, 12 bytes in all.
  v.push_back(static_cast<uint32_t>(length));
  Encrypt(v, k);
  return FromWords(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(const void* data, size_t length, std::string_view key) {
  if (length == 0) return std::nullopt;
  uint32_t k[4];
  KeyWords(key, k);
  auto v = ToWords(static_cast<const uint8_t*>(data), length);
  const size_t n = v.size();
  if (n < 2) return std::nullopt;
  Decrypt(v, k);
  const uint64_t m = v[n - 1];
  const uint64_t bytes = 4 * static_cast<uint64_t>(n);
  // The count must fit the word total with at most three bytes of padding: three words allow 5 to
  // 8. The sums are 64 bits wide, so a huge count cannot wrap round into the range.
  if (m + 7 < bytes || m + 4 > bytes) return std::nullopt;
  return FromWords(v, static_cast<size_t>(m));
}

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 12 bytes need room for
  // 17, and the resize below leaves 16.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](unsigned char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Padding and characters outside the alphabet count as zero bits; they are not rejected.
    return 0;
  };
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = (value(text[i]) << 18) | (value(text[i + 1]) << 12) | (value(text[i + 2]) << 6) | value(text[i + 3]);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  // "TQ==" decodes to 4D 00 00 and loses two bytes here, which leaves "M".
  out.resize(out.size() - pad);
  return out;
}

std::string EncryptToBase64(std::string_view key, std::string_view bytes) {
  auto enc = XxteaEncrypt(bytes.data(), bytes.size(), key);
  return enc ? Base64Encode(*enc) : std::string();
}

// An empty result can mean an empty original, since EncryptToBase64 turns empty input into an
// empty text, or a text that could not be deciphered.
std::string DecryptFromBase64(std::string_view key, std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw || raw->empty()) return {};
  auto dec = XxteaDecrypt(raw->data(), raw->size(), key);
  return dec ? *dec : std::string();
}

}  // namespace utils
