#include "vispar_sdk/src/report/packet/report_packet.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/independent_decoder.h"
#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/packet/packet_crypto.h"
#include "vispar_sdk/src/report/tcp_uploader.h"
#include "vispar_sdk/src/report/vispar_settings.h"

using namespace Vispar;
using kestrio::test::ReportEvent;
using kestrio::test::ReportServerPublicKeyPem;
using kestrio::test::TestSysroot;

namespace {

std::string Hex(std::string_view b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned, so a byte such as 0xe4 gives the indexes 14 and 4; as a
  // negative char it would index before the table.
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The success rule of an answer: anything but a decoded result of -1 is accepted.
bool Accepted(const std::string& answer) {
  // If either stage yields nothing the answer counts as accepted. Once a package is decoded only
  // -1 refuses, so 7 and -2 pass.
  auto sock = ParseSocketResponse(answer.data(), answer.size());
  if (!sock) return true;
  auto rp = ParseResponsePackage(sock->body);
  return !rp || rp->result != -1;
}

// Every test that builds packets points the session key at the test server's key first: the
// block is made once per process, at its first use.
class ReportPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before anything asks for the session key block: a block made with another
    // public key would stay for the whole process, and the test server could not unwrap it.
    root_.SetSetting("report_public_key", ReportServerPublicKeyPem());
    // The state is shared by the process, so the configuration is copied before it is changed and
    // put back in TearDown.
    saved_ = State().config;
    State().config.app_key = "ABCDEFGHIJKLMNOP";
  }
  void TearDown() override { State().config = saved_; }

  TestSysroot root_;
  VisparConfig saved_;
};

}  // namespace

TEST_F(ReportPacket, RequestPackageHasTheWireLayout) {
  // The map is sorted, so "a" is sent before "event_time" although it is listed second. In its
  // value & becomes %26 and the line feed a blank, which makes x%26y z, 7 bytes long.
  const ParamMap params = {{"event_time", "1700000000000"}, {"a", "x&y\nz"}};
  auto pkg = MakeEventRecord("env_status", params);
  ASSERT_TRUE(pkg);
  TaggedWriter w;
  ASSERT_EQ(pkg->Write(w), kTaggedOk);
  // The first hex digit of a field is its tag and the second its type. 360a is tag 3, a string of
  // 10 bytes; 73 and eight bytes are tag 7 with the time 1700000000000. Type c is a zero without
  // further bytes, as in 4c, and 0a and 0b enclose the structure.
  const std::string event = "0a" "0600" "1600" "2600" "360a" + Hex("env_status") + "4c" "58" "0002" "0601" + Hex("a") +
                            "1607" + Hex("x%26y z") + "060a" + Hex("event_time") + "160d" + Hex("1700000000000") +
                            "6d000c" "730000018bcfe56800" "8001" "9001" "a600" "0b";
  // By the same scheme 0002 is tag 0 with the protocol number 2, and 1610 announces the 16
  // characters of the application key. 490001 opens a list with one element, the event, and 680c
  // is an empty map.
  const std::string expected = "0002" "1610" + Hex("ABCDEFGHIJKLMNOP") + "2600" "3607" + Hex("1.1.2.3") + "490001" +
                               event + "5600" "680c" "7600" "8600" "9600" "a603" + Hex("win");
  EXPECT_EQ(Hex(w.buffer()), expected);

  // And the structures read their own encoding back.
  RequestPackage back;
  TaggedReader r(w.buffer());
  ASSERT_EQ(back.Read(r), kTaggedOk) << r.error();
  ASSERT_EQ(back.events.size(), 1u);
  EventRecord rec;
  // The package keeps an event as encoded bytes, so opening it takes a second reader.
  TaggedReader er(back.events[0]);
  ASSERT_EQ(er.readStruct(rec), kTaggedOk) << er.error();
  EXPECT_EQ(rec.event_code, "env_status");
  EXPECT_EQ(rec.event_time, 1700000000000LL);
  EXPECT_EQ(rec.params.size(), 2u);
  EXPECT_TRUE(rec.tag8);
  EXPECT_EQ(rec.tag9, 1);
}

TEST_F(ReportPacket, ParameterValuesAreEscapedAndKeysAreNot) {
  struct Case {
    std::string value;
    std::string sent;
  };
  // Only &, +, = and | are escaped; a single % passes as it is. Line breaks turn into blanks, a
  // NUL ends the value and UTF-8 bytes are left alone. The strings with a NUL need their explicit
  // lengths, or the literal would already end there.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\nb\rc", "a b c"},
      {"&+=|", "%26%2B%3D%7C"},
      {"100%", "100%"},
      {std::string("cut\0here", 8), "cut"},
      {std::string("\0", 1), ""},
      {"\xe4\xb8\xad|", "\xe4\xb8\xad%7C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Only the leading part is compared at this point; the full value is checked below, after the
    // frame has been decoded.
    EXPECT_EQ(EscapeParamValue(c.value).substr(0, c.sent.size()), c.sent);
    std::string frame;
    // The key holds the very characters that are escaped in values and must arrive unchanged.
    ASSERT_TRUE(BuildRequestPayload("e", {{"k&=|\n", c.value}, {"event_time", "1"}}, frame));
    ReportEvent ev;
    std::string why;
    ASSERT_TRUE(kestrio::test::DecodeRequestFrame(frame, ev, &why)) << why;
    ASSERT_EQ(ev.params.size(), 2u);
    // Index 1, because "event_time" sorts before the key that starts with k.
    EXPECT_EQ(ev.params[1].first, "k&=|\n");
    EXPECT_EQ(ev.params[1].second, c.sent);
  }
}

TEST_F(ReportPacket, EventTimeComesFromTheParametersOrTheClock) {
  struct Case {
    const char* text;  // nullptr: no "event_time"
    int64_t expected;  // -1: the current time
  };
  // Leading blanks, a sign and text behind the digits are tolerated, so 17x gives 17. No digits at
  // all, or twenty nines, which do not fit 64 bits, lead to the clock.
  const Case cases[] = {
      {nullptr, -1}, {"abc", -1}, {"", -1}, {"99999999999999999999", -1}, {"-99999999999999999999", -1},
      {"17x", 17},   {" -5", -5}, {"+42", 42}, {"1700000000000", 1700000000000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    ParamMap p;
    if (c.text) p["event_time"] = c.text;
    // The clock is read before and after the call, so the result is held between two limits and
    // not compared with one moment.
    const int64_t before = NowMs();
    const int64_t t = GetEventTime(p);
    if (c.expected == -1) {
      EXPECT_GE(t, before);
      EXPECT_LE(t, NowMs());
    } else {
      EXPECT_EQ(t, c.expected);
    }
  }
}

TEST_F(ReportPacket, BodyIsGzipThenPkcs7PaddedAes) {
  const std::string key = "0123456789ABCDEF";
  // Padding adds at least one byte, so an input that fills its blocks gets a further one: 15 bytes
  // give 16, but 16 give 32.
  for (auto [in, out] : {std::pair<size_t, size_t>{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}}) {
    auto c = AesCbcEncrypt(key, std::string(in, 'p'));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), out) << in;
    auto p = AesCbcDecrypt(key, *c);
    ASSERT_TRUE(p);
    // Decryption leaves the padding: the last byte tells its length.
    EXPECT_EQ(p->size(), out);
    // For an empty input the last byte is 16, a whole block of padding.
    EXPECT_EQ(static_cast<size_t>(p->back()), out - in);
  }
  // The key must have 16 bytes, and encrypted data must be a multiple of 16 bytes and not empty.
  EXPECT_FALSE(AesCbcEncrypt("short", "x"));
  EXPECT_FALSE(AesCbcDecrypt(key, ""));
  EXPECT_FALSE(AesCbcDecrypt(key, std::string(17, 'x')));

  // The initialisation vector is the key itself: the first block is AES(key, P1 ^ key).
  const std::string plain = Random(100);
  auto body = EncryptRequestBody(plain, key);
  ASSERT_TRUE(body);
  auto gz = GzipCompress(plain);
  ASSERT_TRUE(gz);
  // The body is one block longer than the whole blocks of the compressed text, even if that text
  // ends on a block boundary. A compressed text of 123 bytes would give (7 + 1) * 16 = 128.
  EXPECT_EQ(body->size(), (gz->size() / 16 + 1) * 16);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);  // gzip wrapper
  EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);
  std::string first(16, '\0');
  // CBC combines the first block with the initialisation vector before the cipher runs. Doing that
  // by hand with the key and then encrypting a single ECB block must give the first 16 bytes of
  // the body.
  for (int i = 0; i < 16; ++i) first[i] = static_cast<char>((*gz)[i] ^ key[i]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char block[32];
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, block, &n, reinterpret_cast<const unsigned char*>(first.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(block), 16)), Hex(body->substr(0, 16)));
}

TEST_F(ReportPacket, FrameLengthCountsItselfAndTheLineEnd) {
  auto probe = MakeSocketRequestPackage("", std::string(172, 'K'));
  ASSERT_TRUE(probe);
  // Find a body that makes the encoded package 396 bytes long.
  std::optional<std::string> frame;
  // The lengths are searched for one by one and measured on the encoded package, so the test needs
  // no figure for the overhead around the body.
  for (size_t body = 0; body < 300 && !frame; ++body) {
    auto pkg = MakeSocketRequestPackage(std::string(body, 'c'), std::string(172, 'K'));
    TaggedWriter w;
    pkg->Write(w);
    // 396 bytes plus two for the length and two for the line end make 400, which is 0x0190 with
    // the high byte first.
    if (w.buffer().size() == 396) frame = FrameSocketPackage(*pkg);
  }
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 400u);
  EXPECT_EQ(Hex(frame->substr(0, 2)), "0190");
  EXPECT_EQ(frame->substr(398), "\r\n");
  // The header map comes first, its entries in their fixed order.
  const std::string head = "0190" "080007" "060c" + Hex("sdk_platform") + "1601" + Hex("2") + "0609" +
                           Hex("encr_type") + "1607" + Hex("rsapost") + "0607" + Hex("version") + "1602" + Hex("v2") +
                           "0603" + Hex("cmd") + "160a" + Hex("request_v2") + "0607" + Hex("vsp_key") + "16ac";
  // The expected text has two hex digits for each byte, hence half its size.
  EXPECT_EQ(Hex(frame->substr(0, head.size() / 2)), head);

  // 65,535 bytes is the longest frame; one more is not built.
  for (size_t body = 65000; body < 65600; ++body) {
    // The overhead of header and fields adds a few hundred bytes, so this range of bodies yields
    // totals on both sides of the limit.
    auto pkg = MakeSocketRequestPackage(std::string(body, 'c'), std::string(172, 'K'));
    TaggedWriter w;
    pkg->Write(w);
    const size_t total = w.buffer().size() + 4;
    auto f = FrameSocketPackage(*pkg);
    if (total <= 65535) {
      ASSERT_TRUE(f) << total;
      EXPECT_EQ(f->size(), total);
      EXPECT_EQ((static_cast<uint8_t>((*f)[0]) << 8) | static_cast<uint8_t>((*f)[1]), static_cast<int>(total));
    } else {
      EXPECT_FALSE(f) << total;
    }
  }
  // An event too big for one frame is dropped, not wrapped around. (Base64 text: no NUL cuts it,
  // and it still compresses to more than 64 KiB.)
  std::string out = "untouched";
  // A failed build must leave the caller's string as it was. The second call shows that an event
  // without a code is refused as well.
  EXPECT_FALSE(BuildRequestPayload("big", {{"blob", Base64Encode(Random(70000))}}, out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(BuildRequestPayload("", {}, out));
}

TEST_F(ReportPacket, ServerUnwrapsTheSessionKeyAndDecodesTheSameFields) {
  const ParamMap params = {{"event_time", "1700000000123"}, {"A3", "0123456789abcdef0123456789abcdef"},
                           {"msg", "x=1|y=2"}};
  std::string frame;
  ASSERT_TRUE(BuildRequestPayload("env_status", params, frame));
  ReportEvent ev;
  std::string why;
  ASSERT_TRUE(kestrio::test::DecodeRequestFrame(frame, ev, &why)) << why;
  // A vector and not a map, so the comparison also covers the order of the header entries.
  const std::vector<std::pair<std::string, std::string>> header = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"},
      {"vsp_key", SessionKeyBlock().wrapped_key}, {"qel_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  EXPECT_EQ(ev.header, header);
  // The server gets this key by unwrapping vsp_key from the header, so equality shows that the
  // wrapped and the used key belong together.
  EXPECT_EQ(ev.session_key, SessionKeyBlock().key);
  EXPECT_EQ(ev.protocol, 2);
  EXPECT_EQ(ev.app_key, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(ev.sdk_version, "1.1.2.3");
  EXPECT_EQ(ev.platform, "win");
  EXPECT_EQ(ev.event_count, 1u);
  EXPECT_EQ(ev.event_code, "env_status");
  EXPECT_EQ(ev.event_time, 1700000000123LL);
  EXPECT_TRUE(ev.tag8);
  EXPECT_EQ(ev.tag9, 1);
  // Upper case sorts before lower case, which puts A3 ahead of event_time. In the message =
  // becomes %3D and | becomes %7C.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"A3", "0123456789abcdef0123456789abcdef"}, {"event_time", "1700000000123"}, {"msg", "x%3D1%7Cy%3D2"}};
  EXPECT_EQ(ev.params, sent);
}

TEST_F(ReportPacket, TheIndependentReaderAgreesWithTheServerAndRefusesBrokenFrames) {
  // The delivery tests read their events with a second reader written from the wire format
  // alone; it must agree with the server's reader on a real packet and refuse a broken one.
  ParamMap params{{"event_time", "1700000000000"}, {"k", "a&b=c|d+e\nf"}, {"long", std::string(300, 'x')},
                  {"\xe4\xb8\xad", "\xe6\x96\x87"}};
  std::string frame;
  ASSERT_TRUE(BuildRequestPayload("indep", params, frame));
  kestrio::test::ReportEvent ours;
  ASSERT_TRUE(kestrio::test::DecodeRequestFrame(frame, ours));

  // Flips the bits of x in one byte; as x is not zero in any call, the byte is sure to change.
  auto corrupt = [&](size_t at, char x) {
    std::string f = frame;
    f[at] = static_cast<char>(f[at] ^ x);
    return f;
  };
  // Puts an extra byte before the line end and then corrects the length, so that length and line
  // end agree and the surplus byte alone is left to be noticed.
  std::string longer = frame.substr(0, frame.size() - 2) + "!\r\n";
  longer[0] = static_cast<char>(longer.size() >> 8);
  longer[1] = static_cast<char>(longer.size() & 0xFF);
  // Only the first frame is whole. The others lack their last byte, state a wrong length, end in *
  // and not in a line feed, have a changed byte near the end, carry the surplus byte or are empty.
  const std::vector<std::string> frames = {frame, frame.substr(0, frame.size() - 1), corrupt(1, 1),
                                           corrupt(frame.size() - 1, 0x20), corrupt(frame.size() - 20, 0x55),
                                           longer, ""};
  const auto decoded = kestrio::test::DecodeFramesIndependently(frames);
  // Results come back in the order of the input, and a refused frame keeps its place, so index 0
  // is the good one.
  ASSERT_EQ(decoded.size(), frames.size());
  ASSERT_TRUE(decoded[0].ok) << decoded[0].error;
  const kestrio::test::ReportEvent& theirs = decoded[0].event;
  EXPECT_EQ(theirs.header, ours.header);
  EXPECT_EQ(theirs.session_key, SessionKeyBlock().key);
  EXPECT_EQ(theirs.protocol, 2);
  EXPECT_EQ(theirs.app_key, ours.app_key);
  EXPECT_EQ(theirs.sdk_version, "1.1.2.3");
  EXPECT_EQ(theirs.platform, "win");
  EXPECT_EQ(theirs.event_code, "indep");
  EXPECT_EQ(theirs.event_time, 1700000000000);
  EXPECT_EQ(theirs.params, ours.params);
  EXPECT_EQ(theirs.Param("k"), "a%26b%3Dc%7Cd%2Be f");
  EXPECT_TRUE(theirs.tag8);
  EXPECT_EQ(theirs.tag9, 1);
  EXPECT_EQ(theirs.plain, ours.plain);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(decoded[i].ok) << i;
}

TEST_F(ReportPacket, SessionKeyIsMadeOnceAndIsRandomHex) {
  // Each thread stores the address it was given. Equal addresses, and not just equal contents,
  // show that there is one block.
  std::vector<const SessionKey*> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable changes while the threads run; each
  // thread writes its own element.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &SessionKeyBlock(); });
  for (auto& t : threads) t.join();
  for (const SessionKey* k : seen) EXPECT_EQ(k, seen[0]);
  const SessionKey& k = *seen[0];
  ASSERT_EQ(k.key.size(), 16u);
  for (char c : k.key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << k.key;
  // A 1024-bit key gives 128 bytes, and Base64 turns these into 43 groups of four characters, 172
  // in all.
  EXPECT_EQ(k.wrapped_key.size(), 172u);
  // Not the fallback: the generated key is upper case, the fallback lower case.
  EXPECT_NE(k.key, ReportFallbackSessionKey());
}

TEST_F(ReportPacket, FallbackPairWhenNoKeyCanBeMade) {
  // Both parts have the shape that is required, 16 characters for the key and 172 for its wrapped
  // form.
  const std::string fb_key = "00112233445566aa";
  const std::string fb_wrapped = std::string(171, 'W') + "=";
  const std::string& pem = ReportServerPublicKeyPem();
  auto no_random = [](unsigned char*, size_t) { return false; };

  // This function takes its key and fallback as arguments, so unlike the shared block it can be
  // run again with different ones. With a good key the fallback is not used.
  SessionKey ok = MakeSessionKeyBlock(pem, fb_key, fb_wrapped);
  EXPECT_NE(ok.key, fb_key);
  EXPECT_EQ(ok.wrapped_key.size(), 172u);

  struct Case {
    const char* name;
    std::string pem;
    RandomBytesFn random;
  };
  // A wrap made with 512 bits has 64 bytes, which is 88 characters in Base64 and not 172.
  EVP_PKEY* small = EVP_RSA_gen(512);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, small);
  char* data = nullptr;
  const std::string small_pem(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  EVP_PKEY_free(small);
  const Case cases[] = {
      {"no random bytes", pem, no_random},
      {"unreadable key", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", nullptr},
      {"no key", "", nullptr},
      {"a key whose wrap is not 172 characters", small_pem, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionKey b = MakeSessionKeyBlock(c.pem, fb_key, fb_wrapped, c.random);
    // Key and wrapped key are replaced as a pair; a mix would leave the server with a key that
    // does not open the body.
    EXPECT_EQ(b.key, fb_key);
    EXPECT_EQ(b.wrapped_key, fb_wrapped);
    // A fallback of the wrong shape is no key at all, and then no request is built.
    SessionKey none = MakeSessionKeyBlock(c.pem, "short", fb_wrapped, c.random);
    EXPECT_EQ(none.key, "");
    EXPECT_EQ(none.wrapped_key, "");
    // The two empty strings stop a request at both places: no package without a wrapped key, no
    // body without a key.
    EXPECT_FALSE(MakeSocketRequestPackage("cipher", none.wrapped_key));
    EXPECT_FALSE(EncryptRequestBody("plain", none.key));
  }
}

TEST_F(ReportPacket, AnswersGiveTheirResult) {
  const std::string& key = SessionKeyBlock().key;
  for (int32_t result : {0, 1, -1, 7, -2}) {
    SCOPED_TRACE(result);
    const std::string answer = kestrio::test::BuildAnswerFrame(key, result);
    auto sock = ParseSocketResponse(answer.data(), answer.size());
    ASSERT_TRUE(sock);
    auto rp = ParseResponsePackage(sock->body);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->result, result);
    EXPECT_EQ(Accepted(answer), result != -1);
  }

  // The damaged answers below that carry a detail hold this refusal. Were one of them decoded
  // after all, it would count as refused and the test would notice.
  Vispar::ResponsePackage refused;
  refused.result = -1;
  TaggedWriter dw;
  dw.writeStruct(refused);
  const std::string refused_detail = dw.buffer();
  using kestrio::test::EncodeEnvelope;
  using kestrio::test::EncryptAnswerBody;
  using kestrio::test::FrameAnswer;
  const std::string truncated_env = EncodeEnvelope({{"detail", refused_detail}}).substr(0, 20);
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case undecodable[] = {
      {"empty answer", ""},
      {"one byte", "\x01"},
      {"three bytes", "\x00\x03\r"},
      {"body not a multiple of 16", FrameAnswer(std::string(33, 'b'))},
      {"empty body", FrameAnswer("")},
      {"body that is not gzip", FrameAnswer(*AesCbcEncrypt(key, "definitely not gzip data"))},
      {"no detail attribute", FrameAnswer(EncryptAnswerBody(key, EncodeEnvelope({{"other", refused_detail}})))},
      {"truncated envelope", FrameAnswer(EncryptAnswerBody(key, truncated_env))},
      {"detail that is not a structure", FrameAnswer(EncryptAnswerBody(key, EncodeEnvelope({{"detail", "\x06\x00"}})))},
      {"another key", FrameAnswer(EncryptAnswerBody("FFFFFFFFFFFFFFFF", EncodeEnvelope({{"detail", refused_detail}})))},
      {"garbage", "\x00\x10garbage, not a package\r\n"},
  };
  for (const Case& c : undecodable) {
    SCOPED_TRACE(c.name);
    auto sock = ParseSocketResponse(c.answer.data(), c.answer.size());
    // A damaged answer may fail at the outer frame or only at its body; both are allowed, as long
    // as no package comes out.
    if (sock) {
      EXPECT_FALSE(ParseResponsePackage(sock->body));
    }
    EXPECT_TRUE(Accepted(c.answer));
  }
  // A refusal under the right key is the only failure.
  EXPECT_FALSE(Accepted(FrameAnswer(EncryptAnswerBody(key, EncodeEnvelope({{"detail", refused_detail}})))));
}

TEST_F(ReportPacket, AnAnswerAtTheUploadersCapWithHalfAMillionHeaderEntriesIsReadWhole) {
  // Anyone on the report port can send this: the outer answer is not encrypted. It must be read
  // in one pass, with every entry, and its refusal still counts.
  const std::string& key = SessionKeyBlock().key;
  constexpr size_t kEntries = 500000;
  const std::string answer = kestrio::test::BuildAnswerFrameWithHeader(key, -1, kEntries);
  // Keeps the example within what the uploader accepts, so the parser is tested at a size that can
  // really reach it.
  ASSERT_LE(answer.size(), TcpUploader::kMaxAnswerSize);
  auto sock = ParseSocketResponse(answer.data(), answer.size());
  ASSERT_TRUE(sock);
  // The sampled entries all have the same key, so the header must keep repeated keys as separate
  // entries; a map would merge them into one.
  ASSERT_EQ(sock->header.size(), kEntries);
  // The first, middle and last entry are enough to show that positions are right over the whole
  // length.
  for (size_t i : {size_t{0}, kEntries / 2, kEntries - 1}) {
    EXPECT_EQ(sock->header.key(i), "\x0C") << i;
    EXPECT_EQ(sock->header.value(i), "\x1C") << i;
  }
  auto rp = ParseResponsePackage(sock->body);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->result, -1);
  EXPECT_FALSE(Accepted(answer));
}

TEST_F(ReportPacket, CorruptedAnswersAndRequestsNeverBreakTheParsers) {
  const std::string& key = SessionKeyBlock().key;
  const std::string answer = kestrio::test::BuildAnswerFrame(key, -1);
  std::string frame;
  ASSERT_TRUE(BuildRequestPayload("env_status", {{"a", "b"}, {"event_time", "5"}}, frame));
  // This package is kept without compression and encryption, so that changed bytes reach the
  // tagged reader directly and are not stopped earlier by the cipher or gzip.
  auto pkg = MakeEventRecord("env_status", {{"a", "b"}});
  TaggedWriter pw;
  pkg->Write(pw);
  const std::string plain = pw.buffer();

  // The parse helpers compare nothing. They run each input through the parsers, which must return
  // and not crash, whatever they make of the bytes.
  auto parse_answer = [&](const std::string& bytes) {
    auto sock = ParseSocketResponse(bytes.data(), bytes.size());
    if (sock) ParseResponsePackage(sock->body);
  };
  auto parse_request = [&](const std::string& bytes) {
    RequestPackage p;
    TaggedReader r(bytes);
    // The event is opened only if the package around it was read and holds one.
    if (p.Read(r) == kTaggedOk && !p.events.empty()) {
      EventRecord rec;
      TaggedReader er(p.events[0]);
      er.readStruct(rec);
    }
  };
  // Request bytes also go to the answer parser, which must cope with a frame meant for the other
  // direction.
  auto parse_frame = [&](const std::string& bytes) {
    ReportEvent ev;
    kestrio::test::DecodeRequestFrame(bytes, ev);
    parse_answer(bytes);
  };
  const std::pair<const std::string*, std::function<void(const std::string&)>> inputs[] = {
      {&answer, parse_answer}, {&plain, parse_request}, {&frame, parse_frame}};
  for (const auto& [input, parse] : inputs) {
    // Tries each shorter length, from no bytes up to all but the last.
    for (size_t cut = 0; cut < input->size(); ++cut) parse(input->substr(0, cut));
    for (size_t at = 0; at < input->size(); ++at) {
      // The bits 0, 3 and 6 are flipped in turn, masks 0x01, 0x08 and 0x40, which gives three
      // variants for each byte.
      for (int bit = 0; bit < 8; bit += 3) {
        std::string f = *input;
        f[at] = static_cast<char>(f[at] ^ (1 << bit));
        parse(f);
      }
    }
  }
  // Cutting the answer anywhere before its response package ends makes it undecodable.
  for (size_t cut = 0; cut + 2 < answer.size(); ++cut) {
    // The longest part is three bytes short of the answer, so it lacks the line end and at least
    // one byte before it.
    const std::string part = answer.substr(0, cut);
    auto sock = ParseSocketResponse(part.data(), part.size());
    if (sock) {
      EXPECT_FALSE(ParseResponsePackage(sock->body)) << cut;
    }
  }
}

TEST(ReportGzip, InflationIsCappedAndIgnoresTrailingBytes) {
  const std::string zeros(kMaxInflatedSize, '\0');
  auto gz = GzipCompress(zeros);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 10000u);
  EXPECT_FALSE(GzipDecompress(*gz, kMaxInflatedSize / 2));
  auto full = GzipDecompress(*gz, zeros.size());
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, zeros);
  // The default cap takes exactly its size, and not one byte more.
  auto padded = GzipDecompress(*gz + std::string(16, '\x10'));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), zeros.size());
  EXPECT_FALSE(GzipDecompress(*GzipCompress(zeros + '\0')));
  EXPECT_FALSE(GzipDecompress("not gzip at all"));
  // A member cut short gives what it held so far (the envelope then fails to decode).
  auto cut = GzipDecompress(gz->substr(0, gz->size() / 2));
  ASSERT_TRUE(cut);
  EXPECT_LT(cut->size(), zeros.size());
}

// An answer that fits one frame but inflates to 60 MB is refused, not held in memory.
TEST(ReportGzip, AnAnswerThatInflatesTo60MBIsRefused) {
  const std::string key = "0123456789abcdef";
  auto gz = GzipCompress(std::string(60'000'000, '\0'));
  ASSERT_TRUE(gz);
  ASSERT_LT(gz->size(), kMaxFrameSize) << "small enough to come in one answer";
  auto body = AesCbcEncrypt(key, *gz);
  ASSERT_TRUE(body);
  EXPECT_FALSE(DecryptResponseBody(*body, key));
  EXPECT_FALSE(ParseResponsePackage(*body, key));
}

TEST(ReportSettings, DefaultsHaveTheRightShape) {
  // An empty root holds no settings yet, so the calls below return the compiled defaults.
  TestSysroot root;
  EXPECT_EQ(ReportPort(), 8081);
  EXPECT_FALSE(ReportHost().empty());
  EXPECT_EQ(ReportAppKey().size(), 16u);
  EXPECT_EQ(ReportDebugAppKey().size(), 16u);
  EXPECT_NE(ReportAppKey(), ReportDebugAppKey());
  // The compiled key is a 1024-bit RSA key, and the fallback pair has the shape the block takes.
  EXPECT_EQ(RsaWrapSessionKey("0123456789ABCDEF").size(), 172u);
  EXPECT_EQ(ReportFallbackSessionKey().size(), 16u);
  EXPECT_EQ(ReportFallbackWrappedKey().size(), 172u);
  // The empty public key forces the fallback. The compiled pair comes back only if both parts have
  // the right length; otherwise the key would be empty.
  SessionKey b = MakeSessionKeyBlock("", ReportFallbackSessionKey(), ReportFallbackWrappedKey());
  EXPECT_EQ(b.key, ReportFallbackSessionKey());

  // A number or a text of digits is taken. Anything else, or a number outside the range of ports
  // such as 70000, 0 or -1, gives the default 8081.
  for (auto [value, port] : {std::pair<nlohmann::json, int>{9000, 9000}, {"9001", 9001}, {"abc", 8081},
                             {70000, 8081}, {0, 8081}, {-1, 8081}}) {
    root.SetSetting("report_port", value);
    // Each round sets a new value and expects it at once, so the port must not be remembered from
    // an earlier call.
    EXPECT_EQ(ReportPort(), port) << value.dump();
  }
  root.SetSetting("report_host", "127.0.0.1");
  EXPECT_EQ(ReportHost(), "127.0.0.1");
}
