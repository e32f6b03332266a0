/*
 * Holds the MD5, Base64 and XXTEA helpers to fixed vectors and to their answers for bad input. The
 * MD5 tests send one text through the direct call, both path forms of the file call and a bytewise
 * Update, and all must agree. File tests need a live TestSysroot before they turn a Windows path
 * into a native one. The XXTEA tests work first on bare words, then on the text form with its
 * length word and Base64 coat. Failure shows as the text "null" from a file digest, an empty
 * optional from Base64Decode and XxteaDecrypt, and an empty string from DecryptFromBase64.
 */
#include "common/utils/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using kestrio::test::TestSysroot;

TEST(Md5, Rfc1321Suite) {
  // The last two lengths test the padding: 62 characters leave no room for MD5's 8 length bytes in
  // the 64-byte block, so a second block is needed, and 80 characters fill one block and begin
  // another.
  const std::pair<std::string, const char*> suite[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  TestSysroot root;
  // Gives each vector its own file, md5_0.bin to md5_6.bin.
  int i = 0;
  for (const auto& [text, digest] : suite) {
    EXPECT_EQ(utils::TextMd5(text), digest) << text;
    // The same digests from files, fed in pieces.
    const std::string win = "C:\\md5_" + std::to_string(i++) + ".bin";
    kestrio::test::WriteFile(sysroot::ToNative(win), text);
    EXPECT_EQ(utils::FileMd5(win), digest) << text;
    EXPECT_EQ(utils::FileMd5(utils::Utf8ToWide(win)), digest);
    utils::Md5 md5;
    // Single bytes make the state carry a part-filled block from call to call. For the empty text
    // Update never runs, and Finish alone must give the digest.
    for (char c : text) md5.Update(&c, 1);
    EXPECT_EQ(utils::ToHexUpper(md5.Finish()), digest);
  }
  EXPECT_EQ(utils::FileMd5("C:\\missing.bin"), "null");
}

TEST(Md5, LargeSparseFile) {
  TestSysroot root;
  const auto p = sysroot::ToNative(std::string_view("C:\\sparse.bin"));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the size without writing data, so the file reads as zeros but takes almost no disk space.
  ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
  ::close(fd);
  // MD5 of 1 GiB of zero bytes.
  EXPECT_EQ(utils::FileMd5("C:\\sparse.bin"), "CD573CFAACE07E7949BC0C46028904FF");
}

TEST(Md5, WhatIsNotARegularFileGivesNull) {
  TestSysroot root;
  const auto fifo = sysroot::ToNative(std::string_view("C:\\pipe"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(sysroot::ToNative(std::string_view("C:\\folder")));
  // The null device reads as empty at once, so reading alone would yield the empty file's digest;
  // "null" shows that the kind of file counts.
  const char* paths[] = {"C:\\folder", "C:\\pipe", "Z:\\dev\\null"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // A FIFO without a writer must not hold the caller: a generous bound catches a hang.
    auto digest = std::async(std::launch::async, [path] { return utils::FileMd5(path); });
    // Reporting the timeout is not enough: get() below, like the destructor of a future from
    // std::async, waits for the thread. The blocked call must first be released.
    if (digest.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "FileMd5 blocked";
      // With O_NONBLOCK this open fails when no reader has the FIFO open, instead of blocking the
      // test too; hence the check on fd.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader see the end
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(digest.get(), "null");
  }
}

// A regular file whose read fails: the memory file of the process fails at offset 0 (not mapped).
// Its digest is unknown, not the digest of the bytes read before the failure (none here, which
// would be the empty file's digest).
TEST(Md5, AReadThatFailsGivesNull) {
  TestSysroot root;
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/mem", &st), 0);
  // Makes sure the file passes as regular, so that "null" below comes from the failed read and not
  // from the file's kind.
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(utils::FileMd5("Z:\\proc\\self\\mem"), "null");
}

TEST(Base64, Rfc4648Suite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : suite) {
    EXPECT_EQ(utils::Base64Encode(plain), coded);
    // Encoding and decoding are not symmetric for the empty text: it encodes to "", but "" does
    // not decode, as checked after the loop.
    if (!coded.empty()) {
      EXPECT_EQ(utils::Base64Decode(coded), plain) << coded;
    }
  }
  EXPECT_FALSE(utils::Base64Decode("").has_value());
  EXPECT_FALSE(utils::Base64Decode("Zm9vY").has_value());   // not a multiple of 4
  // The explicit length 12 keeps the NUL and the tail in the view. The whole view is a multiple of
  // 4 too, so only stopping at the NUL gives "foo".
  EXPECT_EQ(utils::Base64Decode(std::string_view("Zm9v\0garbage", 12)), "foo");  // read to the NUL
  EXPECT_EQ(utils::Base64Decode("Zm*v")->size(), 3u);  // outside the alphabet: not rejected
}

TEST(Xxtea, PublishedBlockVectors) {
  struct V { const char* key; const char* plain; const char* cipher; };
  const V vectors[] = {
      {"00000000000000000000000000000000", "0000000000000000", "ab043705808c5d57"},
      {"0102040810204080fffefcf8f0e0c080", "0000000000000000", "d1e78be2c746728a"},
      {"9e3779b99b9773e9b979379e6b695156", "ffffffffffffffff", "67ed0ea8e8973fc5"},
      {"0102040810204080fffefcf8f0e0c080", "fffefcf8f0e0c080", "8c3707c01c7fccc4"},
  };
  // Takes two hex digits per byte; an odd last digit would be dropped.
  auto unhex = [](const char* h) {
    std::string out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
  };
  for (const auto& v : vectors) {
    std::string key = unhex(v.key), plain = unhex(v.plain);
    uint32_t w[2];
    std::memcpy(w, plain.data(), 8);
    utils::detail::XxteaEncryptWords(w, 2, reinterpret_cast<const uint8_t*>(key.data()));
    std::string got(reinterpret_cast<char*>(w), 8);
    EXPECT_EQ(got, unhex(v.cipher)) << v.key;
    // Works in place on the cipher words left by the encryption, which is why they were copied to
    // got first.
    utils::detail::XxteaDecryptWords(w, 2, reinterpret_cast<const uint8_t*>(key.data()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w), 8), plain);
  }
}

TEST(Xxtea, TextCipherWithLengthWord) {
  struct V { std::string key, plain, base64; size_t bytes; };
  // The size is the text padded to whole 4-byte words plus one word for its length: "Hello" takes
  // 2 + 1 words, 12 bytes, and "ABCD" takes 1 + 1, 8 bytes. Keys are shorter than, equal to and
  // longer than 16 bytes; the one with a NUL needs its explicit length 17 to stay whole.
  const V vectors[] = {
      {"1234567890abcdef", "Hello", "YEMwp9cGft2MBSI9", 12},
      {"1234567890abcdef", "A", "41vBOU/8AQ4=", 8},
      {"1234567890abcdef", "ABCD", "p9gicjpb8+I=", 8},
      {"0123456789abcdef0123456789abcdef", "{\"a\":1}", "icRwF9/RAem1xS6b", 12},
      {"short", "Hello, world!", "N3VaKuiW1wrLLe2DzaoUCbsnEWM=", 20},
      {std::string("ab\0cdefghijklmnop", 17), "xyz", "WDc0r7xd6G0=", 8},
  };
  for (const auto& v : vectors) {
    auto raw = utils::XxteaEncrypt(v.plain.data(), v.plain.size(), v.key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), v.bytes);
    EXPECT_EQ(utils::EncryptToBase64(v.key, v.plain), v.base64) << v.plain;
    EXPECT_EQ(utils::DecryptFromBase64(v.key, v.base64), v.plain);
  }
  EXPECT_EQ(utils::XxteaEncrypt("12345", 5, "k")->size(), 12u);
  EXPECT_FALSE(utils::XxteaEncrypt("", 0, "k").has_value());
  EXPECT_FALSE(utils::XxteaDecrypt("1234", 4, "k").has_value());  // one word cannot decrypt
  EXPECT_EQ(utils::DecryptFromBase64("fedcba0987654321", "YEMwp9cGft2MBSI9"), "");
  EXPECT_EQ(utils::DecryptFromBase64("k", "YEFri1"), "");        // 6 characters
  EXPECT_EQ(utils::DecryptFromBase64("k", "AAAAAA=="), "");      // decodes to 4 bytes
  EXPECT_EQ(utils::EncryptToBase64("k", ""), "");
}

TEST(Xxtea, WrongKeyNeverFailsHard) {
  // Every wrong key gives an empty result (the config table takes that as "no value"); a sweep
  // over many keys shows no crash.
  const std::string plain = "device-bound secret value";
  const std::string coded = utils::EncryptToBase64("right-key-123456", plain);
  // The 25-byte text takes 8 words with its length, so only a last word of 25 to 28 is accepted. A
  // wrong key would have to produce one of those four values to pass. The keys are fixed, so each
  // run tries the same ones.
  for (int i = 0; i < 200; ++i) {
    std::string other = utils::DecryptFromBase64("key" + std::to_string(i), coded);
    EXPECT_EQ(other, "") << i;
  }
}

TEST(Xxtea, StoredLengthMustFitTheWords) {
  // n words decrypt only when their last word m satisfies 4n - 7 <= m <= 4n - 4.
  struct Case { size_t words; uint32_t length; bool ok; };
  // Both edges of the range for each size: 2 words accept 1 to 4, and 4 words accept 9 to 12.
  const Case cases[] = {{2, 0, false}, {2, 1, true}, {2, 4, true}, {2, 5, false},
                        {4, 8, false}, {4, 9, true}, {4, 12, true}, {4, 13, false}};
  const std::string key = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.words) + " words holding length " + std::to_string(c.length));
    std::vector<uint32_t> w(c.words, 0x41414141u);
    w.back() = c.length;
    // Encrypts the bare words, because XxteaEncrypt writes the true length itself and could not
    // produce a wrong one.
    utils::detail::XxteaEncryptWords(w.data(), w.size(), reinterpret_cast<const uint8_t*>(key.data()));
    const auto plain = utils::XxteaDecrypt(w.data(), w.size() * 4, key);
    ASSERT_EQ(plain.has_value(), c.ok);
    if (c.ok) {
      // The length also trims the padding: 2 words holding length 1 give "A", without the other
      // three bytes of the first word.
      EXPECT_EQ(*plain, std::string(c.length, 'A'));
    }
  }
}
