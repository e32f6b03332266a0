#pragma once
// Compression and ciphers of the report packets: gzip (zlib), AES-128-CBC, RSA PKCS#1 v1.5 and
// Base64 (OpenSSL). The report server dictates these choices; see report_packet.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vispar {

// Largest inflated answer accepted; a bigger one is treated as undecodable. An answer frame holds
// at most 65,535 bytes (its length is 16 bits) and its response structure is four short fields, so
// sixteen times a whole frame is more than any answer needs, while a frame of compressed zeros
// could otherwise inflate to some 64 MB.
inline constexpr size_t kMaxInflatedSize = 1024 * 1024;

// zlib deflate with a gzip wrapper (window bits 31), default level and strategy, memory level 8.
std::optional<std::string> GzipCompress(std::string_view plain);
// zlib inflate (window bits 31) of one gzip member; bytes after its end are ignored. A data
// error, a dictionary request or more than max_size bytes of output give nothing.
std::optional<std::string> GzipDecompress(std::string_view data, size_t max_size = kMaxInflatedSize);

// AES-128-CBC with the 16 key bytes also as the initialisation vector. Encryption adds PKCS#7
// padding (1 to 16 bytes); decryption neither checks nor removes it. A key that is not 16 bytes
// or (decrypting) data that is not a non-empty multiple of 16 bytes gives nothing.
std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view plain);
std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view cipher);

// RSA PKCS#1 v1.5 encryption of text with a PEM (SubjectPublicKeyInfo) public key, as Base64;
// empty on any failure.
std::string RsaWrapSessionKey(std::string_view text, std::string_view public_key_pem);
// Same, with the report server's key from the settings.
std::string RsaWrapSessionKey(std::string_view text);

// RFC 4648 Base64: standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace Vispar
