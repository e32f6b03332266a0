/*
 * Tests the tagged binary codec from both sides: what the writer emits, byte for byte, and what
 * the reader makes of good, cut and corrupted input. A shared table of examples pairs a write call
 * with its expected bytes and a read call. One test checks exact bytes and the round trip, and
 * another feeds damaged copies to the same read calls and to a helper that tries many operations.
 * The remaining tests cover integer widths, missing fields, skipping, lengths, nesting,
 * structures, the envelope and argument checks. Error texts are compared as cut to 31 characters,
 * which is why several expected messages end in mid-word.
 */
#include "vispar_sdk/src/report/codec/tagged_codec.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/report_server.h"

using namespace Vispar;

namespace {

// Renders bytes as lowercase hex pairs separated by spaces, so a failed comparison shows which
// byte differs: 0x01 0x2C becomes "01 2c".
std::string Hex(std::string_view b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned so that bytes from 0x80 up give a table index of 8 to 15 after
  // the shift, never a negative one.
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Builds a binary string from integer literals. Taking int lets values such as 0xFF be listed
// without a cast, and zero bytes are kept because they are appended one at a time rather than read
// as a C string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// One example of the encoding: how to write it, its exact bytes, and how to read it back. The
// reader gives its result code and the value it read, rendered as text.
struct Vector {
  const char* name;
  std::function<int(TaggedWriter&)> write;
  std::string bytes;  // the whole encoding, or its start when prefix is set
  bool prefix;
  std::function<int(TaggedReader&, std::string&)> read;
  std::string value;  // what read renders for the whole encoding
  bool required;      // every cut of the encoding must fail
};

std::string Raw(std::string_view b) { return Hex(b); }

// Builds the table anew on each call. The expected bytes follow one layout: a head byte with the
// tag in the high four bits and the type in the low four, then a big-endian payload. A tag too
// large for four bits puts F in the high half and takes a second byte.
std::vector<Vector> Vectors() {
  const std::string s300(300, 'x');
  const std::string b400(400, '\x5a');
  // Makes a reader for one tag. The tag is captured by value because the returned lambda outlives
  // this call. The start value 77 matches no expected result, so a read that reports success
  // without storing anything is caught, even when 0 is expected.
  auto int32_at = [](int tag) {
    return [tag](TaggedReader& r, std::string& out) {
      int32_t x = 77;
      int rc = r.readInt32(x, tag, true);
      out = std::to_string(x);
      return rc;
    };
  };
  std::vector<Vector> v;
  // 300 does not fit in 8 bits, so it takes the 16-bit form: head 0x01 is tag 0, type 1, and
  // 0x012C is 300.
  v.push_back({"int32 300 at tag 0", [](TaggedWriter& w) { return w.writeInt32(300, 0); }, Bytes({0x01, 0x01, 0x2C}),
               false, int32_at(0), "300", true});
  v.push_back({"int32 -1 at tag 2", [](TaggedWriter& w) { return w.writeInt32(-1, 2); }, Bytes({0x20, 0xFF}), false,
               int32_at(2), "-1", true});
  // Zero has a type of its own, 12, and no payload, so head 0x3C is the whole field.
  v.push_back({"int32 0 at tag 3", [](TaggedWriter& w) { return w.writeInt32(0, 3); }, Bytes({0x3C}), false,
               int32_at(3), "0", true});
  // Tag 14 still fits in the head's high four bits, giving 0xE2. The payload 0x88CA6C00 is the
  // two's complement of -2,000,000,000.
  v.push_back({"int32 -2,000,000,000 at tag 14", [](TaggedWriter& w) { return w.writeInt32(-2000000000, 14); },
               Bytes({0xE2, 0x88, 0xCA, 0x6C, 0x00}), false, int32_at(14), "-2000000000", true});
  v.push_back({"int64 1,700,000,000,000 at tag 7", [](TaggedWriter& w) { return w.writeInt64(1700000000000LL, 7); },
               Bytes({0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}), false,
               [](TaggedReader& r, std::string& out) {
                 int64_t x = 0;
                 int rc = r.readInt64(x, 7);
                 out = std::to_string(x);
                 return rc;
               },
               "1700000000000", true});
  v.push_back({"string abc at tag 1", [](TaggedWriter& w) { return w.writeString("abc", 1); },
               Bytes({0x16, 0x03, 0x61, 0x62, 0x63}), false,
               [](TaggedReader& r, std::string& out) { return r.readString(out, 1, true); }, "abc", true});
  // A length of 300 does not fit in one byte, so the string uses type 7 with a four-byte length,
  // where 0x0000012C is 300. Only these five leading bytes are compared; the contents are checked
  // by reading them back.
  v.push_back({"300-byte string at tag 5", [s300](TaggedWriter& w) { return w.writeString(s300, 5); },
               Bytes({0x57, 0x00, 0x00, 0x01, 0x2C}), true,
               [](TaggedReader& r, std::string& out) { return r.readString(out, 5, true); }, s300, true});
  // Makes a map reader that renders entries in order as [key]=[value]. An empty map therefore
  // renders as an empty string.
  auto map_at = [](int tag) {
    return [tag](TaggedReader& r, std::string& out) {
      TaggedMap m;
      int rc = r.readMap(m, tag, true);
      for (size_t i = 0; i < m.size(); ++i) out += "[" + Raw(m.key(i)) + "]=[" + Raw(m.value(i)) + "]";
      return rc;
    };
  };
  // The entry count is itself an integer field at tag 0, so a count of zero shrinks to the single
  // byte 0x0C.
  v.push_back({"empty map at tag 6", [](TaggedWriter& w) { return w.writeMap(TaggedMap(), 6); }, Bytes({0x68, 0x0C}),
               false, map_at(6), "", true});
  // Read maps keep each key and value as its raw field, head included.
  v.push_back({"map {a: b} at tag 5",
               [](TaggedWriter& w) {
                 TaggedMap m;
                 // In the output the key is a field at tag 0 and the value a field at tag 1, hence
                 // heads 0x06 and 0x16 around the one-byte strings.
                 m.Append("a", "b");
                 return w.writeMap(m, 5);
               },
               Bytes({0x58, 0x00, 0x01, 0x06, 0x01, 0x61, 0x16, 0x01, 0x62}), false, map_at(5),
               "[06 01 61]=[16 01 62]", true});
  // After the list's own head comes an inner head 0x00, for 8-bit elements, and then the length as
  // an integer field; here that is 0x0C, for zero.
  v.push_back({"empty byte list at tag 6", [](TaggedWriter& w) { return w.writeBytes("", 6); },
               Bytes({0x6D, 0x00, 0x0C}), false,
               [](TaggedReader& r, std::string& out) {
                 // Starts with old content to show that reading an empty byte list clears the
                 // output rather than leaving it alone.
                 out = "old";
                 return r.readBytes(out, 6);
               },
               "", true});
  // The length 400 is written as a 16-bit integer field at tag 0: head 0x01, then 0x0190.
  v.push_back({"400-byte byte list at tag 1", [b400](TaggedWriter& w) { return w.writeBytes(b400, 1); },
               Bytes({0x1D, 0x00, 0x01, 0x01, 0x90}), true,
               [](TaggedReader& r, std::string& out) { return r.readBytes(out, 1); }, b400, true});
  v.push_back({"list of two structures at tag 4",
               [](TaggedWriter& w) {
                 // List elements are appended already encoded, so each must be a complete
                 // structure with both its begin and end heads. The second one is empty and comes
                 // to just 0x0A 0x0B.
                 TaggedWriter e1, e2;
                 e1.writeHead(kTaggedStructBegin, 0);
                 e1.writeString("x", 0);
                 e1.writeHead(kTaggedStructEnd, 0);
                 e2.writeHead(kTaggedStructBegin, 0);
                 e2.writeHead(kTaggedStructEnd, 0);
                 // The element type name given here does not appear in the expected bytes, which
                 // go straight from the list head to the count.
                 TaggedList l("event.EventRecord");
                 l.Append(e1.buffer());
                 l.Append(e2.buffer());
                 return w.writeVector(l, 4);
               },
               Bytes({0x49, 0x00, 0x02, 0x0A, 0x06, 0x01, 0x78, 0x0B, 0x0A, 0x0B}), false,
               [](TaggedReader& r, std::string& out) {
                 TaggedList l;
                 int rc = r.readVector(l, 4, true);
                 for (size_t i = 0; i < l.size(); ++i) out += "[" + Raw(l[i]) + "]";
                 return rc;
               },
               "[0a 06 01 78 0b][0a 0b]", true});
  // Tag 20 does not fit in four bits, so the head is 0xFC, with F in the tag half and type 12 in
  // the other, followed by the tag as 0x14.
  v.push_back({"zero at tag 20 (two-byte head)", [](TaggedWriter& w) { return w.writeInt32(0, 20); },
               Bytes({0xFC, 0x14}), false, int32_at(20), "0", true});
  // 255 is the largest tag a head can carry. After 0xF1 0xFF comes 0xFED4, which is -300 in 16
  // bits.
  v.push_back({"int16 -300 at tag 255 (two-byte head)", [](TaggedWriter& w) { return w.writeShort(-300, 255); },
               Bytes({0xF1, 0xFF, 0xFE, 0xD4}), false,
               [](TaggedReader& r, std::string& out) {
                 int16_t x = 0;
                 int rc = r.readShort(x, 255, true);
                 out = std::to_string(x);
                 return rc;
               },
               "-300", true});
  // True is written as the 8-bit integer 1 and false as the zero form, with no boolean type of its
  // own. The entry is not marked required: a cut after two bytes leaves a complete first field, so
  // the truncation test does not insist on an error.
  v.push_back({"booleans at tags 8 and 9",
               [](TaggedWriter& w) {
                 int rc = w.writeBool(true, 8);
                 return rc ? rc : w.writeBool(false, 9);
               },
               Bytes({0x80, 0x01, 0x9C}), false,
               [](TaggedReader& r, std::string& out) {
                 // Both variables start at the opposite of the expected value, so a read that
                 // stores nothing gives "01" instead of "10".
                 bool a = false, b = true;
                 int rc = r.readBool(a, 8);
                 if (rc == kTaggedOk) rc = r.readBool(b, 9);
                 out = std::string(a ? "1" : "0") + (b ? "1" : "0");
                 return rc;
               },
               "10", false});
  return v;
}

// Reads through any input with every operation, checking only that nothing breaks.
void ReadAllWays(std::string_view input) {
  // The tags include ones the examples use, ones they do not, and two that need the two-byte head,
  // so searches end both on a match and on a miss.
  for (int tag : {0, 1, 2, 3, 5, 6, 7, 9, 20, 255}) {
    TaggedReader r(input);
    int8_t c;
    int16_t s;
    int32_t i;
    int64_t l;
    TaggedBuffer b;
    TaggedMap m;
    TaggedList list;
    r.readChar(c, tag);
    // A read moves the position forward, so without a reset the next operation would start
    // wherever the last one stopped instead of at the first byte.
    r.Reset(input);
    r.readShort(s, tag, true);
    r.Reset(input);
    r.readInt32(i, tag, false);
    r.Reset(input);
    r.readInt64(l, tag);
    r.Reset(input);
    r.readString(b, tag, true);
    r.Reset(input);
    r.readMap(m, tag, true);
    r.Reset(input);
    r.readVector(list, tag, true);
    r.Reset(input);
    r.readBytes(b, tag);
    EXPECT_LE(std::strlen(r.error()), 31u);
  }
  // The type comes from the argument and not from a head, so the same bytes are taken as the
  // payload of all sixteen values that four bits can hold, undefined ones included.
  for (int type = 0; type < 16; ++type) {
    TaggedReader r(input);
    r.skipField(type);
    EXPECT_LE(r.position(), input.size());
  }
  // The envelope decoder gets the same bytes, although they were not written as an envelope, to
  // run its own length and field handling on them.
  TaggedEnvelope env;
  env.Decode(input.data(), static_cast<int64_t>(input.size()));
}

}  // namespace

TEST(TaggedCodec, ExamplesAreWrittenExactlyAndReadBack) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    TaggedWriter w;
    ASSERT_EQ(v.write(w), kTaggedOk);
    const std::string& got = w.buffer();
    // Long examples list only their leading bytes, so only that much of the output is compared.
    if (v.prefix) {
      EXPECT_EQ(Hex(got.substr(0, v.bytes.size())), Hex(v.bytes));
    } else {
      EXPECT_EQ(Hex(got), Hex(v.bytes));
    }
    TaggedReader r(got);
    std::string value;
    EXPECT_EQ(v.read(r, value), kTaggedOk) << r.error();
    EXPECT_EQ(value, v.value);
    // Ending exactly at the last byte shows that the reader consumed the whole encoding, with no
    // payload left over or counted twice.
    EXPECT_EQ(r.position(), got.size());
  }
}

// Tries each proper prefix of an encoding and then each single-bit change, using the example's own
// read call and the broad helper on both.
TEST(TaggedCodec, TruncatedAndCorruptedExamplesNeverBreakTheReader) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    TaggedWriter w;
    ASSERT_EQ(v.write(w), kTaggedOk);
    const std::string full = w.buffer();
    for (size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // Each cut is its own allocation, so the sanitizer sees any read past its end.
      const std::string part = full.substr(0, cut);
      TaggedReader r(part);
      std::string value;
      const int rc = v.read(r, value);
      // For these examples a cut must fail in one of two ways: the bytes run out inside a field,
      // or the field is not found at all, as with an empty input. The rfind calls at position 0
      // test only how the message starts, since its end varies.
      if (v.required) {
        EXPECT_EQ(rc, kTaggedMalformed);
        const std::string e = r.error();
        EXPECT_TRUE(e.rfind("buffer overflow when peekBuf", 0) == 0 || e.rfind("require field not exist", 0) == 0) << e;
      }
      EXPECT_LE(r.position(), part.size());
      ReadAllWays(part);
    }
    // A flipped bit can change a tag, a type, a length or plain content. Some results are still
    // valid encodings, so the result code is not checked.
    for (size_t at = 0; at < full.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = full;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        std::string value;
        TaggedReader r(flipped);
        v.read(r, value);
        ReadAllWays(flipped);
      }
    }
  }
}

// Writes values on both sides of each width limit through the 64-bit writer, then reads them back
// at three widths. The width follows the value and not the call: 127 takes 8 bits and 128 takes
// 16. A reader accepts its own width, narrower ones and the zero form, but refuses wider ones.
TEST(TaggedCodec, IntegersTakeTheirNarrowestFormAndWidenOnRead) {
  struct Case {
    int64_t value;
    int type;  // the form it is written in
  };
  const Case cases[] = {
      {0, kTaggedZero},
      {1, kTaggedInt8},
      {-1, kTaggedInt8},
      {127, kTaggedInt8},
      {-128, kTaggedInt8},
      {128, kTaggedInt16},
      {-129, kTaggedInt16},
      {32767, kTaggedInt16},
      {-32768, kTaggedInt16},
      {32768, kTaggedInt32},
      {-32769, kTaggedInt32},
      {std::numeric_limits<int32_t>::max(), kTaggedInt32},
      {std::numeric_limits<int32_t>::min(), kTaggedInt32},
      {int64_t{std::numeric_limits<int32_t>::max()} + 1, kTaggedInt64},
      {int64_t{std::numeric_limits<int32_t>::min()} - 1, kTaggedInt64},
      {std::numeric_limits<int64_t>::max(), kTaggedInt64},
      {std::numeric_limits<int64_t>::min(), kTaggedInt64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TaggedWriter w;
    ASSERT_EQ(w.writeInt64(c.value, 9), kTaggedOk);
    // Tag 9 fills the high half of the head, so 128 must start with 0x91 and zero with 0x9C.
    EXPECT_EQ(static_cast<uint8_t>(w.buffer()[0]), 0x90 | c.type);

    int64_t l = 1;
    TaggedReader r(w.buffer());
    EXPECT_EQ(r.readInt64(l, 9), kTaggedOk);
    EXPECT_EQ(l, c.value);

    int32_t i = 1;
    r.Reset(w.buffer());
    const int rc32 = r.readInt32(i, 9, true);
    // The type alone decides this. A value stored in 64 bits is refused by the 32-bit reader and
    // never cut down to fit.
    if (c.type == kTaggedInt64) {
      EXPECT_EQ(rc32, kTaggedMalformed);
      EXPECT_STREQ(r.error(), "read 'Int32' type mismatch, tag");
    } else {
      EXPECT_EQ(rc32, kTaggedOk);
      EXPECT_EQ(i, c.value);
    }
    int16_t s = 1;
    r.Reset(w.buffer());
    const int rc16 = r.readShort(s, 9, true);
    if (c.type == kTaggedInt32 || c.type == kTaggedInt64) {
      EXPECT_EQ(rc16, kTaggedMalformed);
      EXPECT_STREQ(r.error(), "read 'Short' type mismatch, tag");
    } else {
      EXPECT_EQ(rc16, kTaggedOk);
      EXPECT_EQ(s, c.value);
    }
  }
}

// Follows one reader through hits and misses, so the order of the calls matters: a search only
// moves forward and does not consume the field it stops at.
TEST(TaggedCodec, RequiredAndOptionalFields) {
  TaggedWriter w;
  w.writeInt32(5, 1);
  w.writeString("z", 6);
  TaggedReader r(w.buffer());
  int32_t a = 0, absent = 42;
  EXPECT_EQ(r.readInt32(a, 1, true), kTaggedOk);
  // Tag 4 is missing: the search stops at tag 6.
  EXPECT_EQ(r.readInt32(absent, 4, false), kTaggedOk);
  EXPECT_EQ(absent, 42);
  // The same missing tag is now an error because the field is required. The reader still stands
  // before tag 6, which is why the string read below succeeds.
  EXPECT_EQ(r.readInt32(absent, 4, true), kTaggedMalformed);
  EXPECT_STREQ(r.error(), "require field not exist, tag: 4");
  TaggedBuffer z;
  EXPECT_EQ(r.readString(z, 6, true), kTaggedOk);
  EXPECT_EQ(z, "z");
  // The search never goes back.
  EXPECT_EQ(r.readInt32(a, 1, true), kTaggedMalformed);

  // An absent optional string leaves the buffer as it was; readInt64 is always required.
  TaggedReader e("");
  TaggedBuffer keep = "keep";
  EXPECT_EQ(e.readString(keep, 3, false), kTaggedOk);
  EXPECT_EQ(keep, "keep");
  int64_t l = 0;
  EXPECT_EQ(e.readInt64(l, 3), kTaggedMalformed);
  EXPECT_EQ(e.skipToTag(0), kTaggedMalformed);
  EXPECT_STREQ(e.error(), "buffer overflow when peekBuf, o");
}

// Writes one field after another in rising tag order and then asks for the last, so the reader
// must work out the size of all those before it. Rising order is needed because a search stops at
// the first higher tag.
TEST(TaggedCodec, ReaderSkipsFieldsOfEveryTypeUpToTheWantedTag) {
  TaggedWriter w;
  TaggedMap m;
  // A 300-byte value forces the long string form inside the map, so skipping the map must handle a
  // four-byte length as well.
  m.Append("k", std::string(300, 'v'));
  w.writeChar(-3, 0);                          // type 0
  w.writeShort(1000, 1);                       // type 1
  w.writeInt32(100000, 2);                     // type 2
  // For the two floating-point types the head and payload are written separately: four raw bytes
  // follow type 4, and eight follow type 5.
  w.writeHead(kTaggedFloat, 3);                // type 4
  w.writeBuf("\x40\x49\x0f\xdb", 4);
  w.writeHead(kTaggedDouble, 4);               // type 5
  w.writeBuf(std::string(8, '\x01'));
  w.writeInt64(1LL << 40, 5);                  // type 3
  w.writeString("short", 6);                   // type 6
  w.writeString(std::string(1000, 's'), 7);    // type 7
  w.writeMap(m, 8);                            // type 8
  TaggedWriter nested;                         // a structure holding a map and a byte list
  nested.writeHead(kTaggedStructBegin, 0);
  nested.writeMap(m, 0);
  nested.writeBytes("raw", 1);
  // An inner structure tests matching of begin and end heads: the first end head below closes this
  // one, and the second closes the outer one.
  nested.writeHead(kTaggedStructBegin, 2);
  nested.writeHead(kTaggedStructEnd, 0);
  nested.writeHead(kTaggedStructEnd, 0);
  TaggedList list;
  list.Append(nested.buffer());
  w.writeVector(list, 9);                      // type 9 with types 10, 11 inside
  w.writeHead(kTaggedStructBegin, 10);         // type 10 as a field
  w.writeInt32(1, 0);
  w.writeHead(kTaggedStructEnd, 0);
  w.writeInt32(0, 11);                         // type 12
  w.writeBytes(std::string(200, 'b'), 12);     // type 13
  w.writeString("target", 200);                // two-byte head

  TaggedReader r(w.buffer());
  TaggedBuffer target;
  ASSERT_EQ(r.readString(target, 200, true), kTaggedOk) << r.error();
  EXPECT_EQ(target, "target");
  // A skip that was off by even one byte would misread the following heads, so reaching both the
  // target and the exact end confirms all the sizes.
  EXPECT_EQ(r.position(), w.buffer().size());

  // A structure end stops the search before the wanted tag.
  TaggedWriter end;
  end.writeHead(kTaggedStructEnd, 0);
  end.writeInt32(1, 5);
  TaggedReader re(end.buffer());
  int32_t x = 0;
  EXPECT_EQ(re.skipToTag(5), kTaggedMalformed);
  EXPECT_STREQ(re.error(), "tag 0 not found");

  // 14 and 15 fit in a head but are not defined types. The reader cannot know how long such a
  // field is, so it must fail instead of guessing where tag 2 begins.
  for (int bad : {14, 15}) {
    SCOPED_TRACE(bad);
    TaggedWriter b;
    b.writeHead(bad, 1);
    b.writeInt32(7, 2);
    TaggedReader rb(b.buffer());
    EXPECT_EQ(rb.readInt32(x, 2, true), kTaggedMalformed);
    rb.Reset(b.buffer());
    EXPECT_EQ(rb.skipToTag(2), kTaggedMalformed);
    EXPECT_EQ(std::string(rb.error()), "skipField with invalid type, ty");
  }
  // A byte list whose inner head is not the 8-bit form.
  TaggedReader bl(Bytes({0x1D, 0x01, 0x00, 0x05, 0x2C}));
  EXPECT_EQ(bl.skipToTag(2), kTaggedMalformed);
  TaggedBuffer bytes;
  bl.Reset(Bytes({0x1D, 0x01, 0x00, 0x05}));
  EXPECT_EQ(bl.readBytes(bytes, 1), kTaggedMalformed);
  EXPECT_STREQ(bl.error(), "type mismatch, tag: 1, type: 13");
}

TEST(TaggedCodec, BadLengthsAreRefusedWithoutMovingBack) {
  struct Case {
    const char* name;
    std::string input;  // a field at tag 1, then an int at tag 2
  };
  // A valid field with value 7 at tag 2. Reaching it would mean that the bad length before it had
  // been accepted.
  const std::string tail = Bytes({0x20, 0x07});
  // The lengths are wrong in two ways. Four 0xFF bytes are -1, which as a step would move the
  // reader back. Others claim too much: the short string claims 9 bytes when only 0x61 and the two
  // tail bytes remain, and 0x7FFFFFFF claims over two billion entries.
  const Case cases[] = {
      {"long string of negative length", Bytes({0x17, 0xFF, 0xFF, 0xFF, 0xFF}) + tail},
      {"long string longer than the input", Bytes({0x17, 0x00, 0x00, 0x10, 0x00}) + tail},
      {"short string longer than the input", Bytes({0x16, 0x09, 0x61}) + tail},
      {"byte list of negative length", Bytes({0x1D, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}) + tail},
      {"byte list longer than the input", Bytes({0x1D, 0x00, 0x01, 0x10, 0x00}) + tail},
      {"map with a huge count", Bytes({0x18, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}) + tail},
      {"list with a huge count", Bytes({0x19, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}) + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedReader r(c.input);
    EXPECT_EQ(r.skipToTag(2), kTaggedMalformed);
    EXPECT_LE(r.position(), c.input.size());
    int32_t x = 0;
    r.Reset(c.input);
    EXPECT_EQ(r.readInt32(x, 2, true), kTaggedMalformed);
  }

  // Negative counts of maps and lists read directly.
  TaggedMap m;
  // The count is an 8-bit integer field, so 0xFF is read as -1, the size shown in the message. The
  // list below uses 0xFE, which is -2.
  TaggedReader rm(Bytes({0x18, 0x00, 0xFF}));
  EXPECT_EQ(rm.readMap(m, 1, true), kTaggedMalformed);
  EXPECT_STREQ(rm.error(), "invalid map, tag: 1, size: -1");
  TaggedList l;
  TaggedReader rl(Bytes({0x19, 0x00, 0xFE}));
  EXPECT_EQ(rl.readVector(l, 1, true), kTaggedMalformed);
  EXPECT_STREQ(rl.error(), "invalid size, tag: 1, type: 9, ");

  // A long string over 100 MiB is refused before anything is allocated.
  TaggedBuffer s;
  // 0x06400001 is 104,857,601, one more than 100 MiB. The error names the size and not a buffer
  // overflow, so the limit is checked before the missing contents are noticed.
  TaggedReader big(Bytes({0x17, 0x06, 0x40, 0x00, 0x01}));
  EXPECT_EQ(big.readString(s, 1, true), kTaggedMalformed);
  EXPECT_STREQ(big.error(), "invalid string size, tag: 1, si");
}

// Following 100,000 levels by recursion could exhaust the stack, so the reader must give up at
// depth 64. Lists, maps and structures are tried separately because each can hold another value of
// its own kind.
TEST(TaggedCodec, DeepNestingIsRefused) {
  const int levels = 100000;
  std::string lists;
  for (int i = 0; i < levels; ++i) lists += Bytes({0x19, 0x00, 0x01});  // list of one list ...
  std::string maps;
  for (int i = 0; i < levels; ++i) maps += Bytes({0x18, 0x00, 0x01, 0x0C});  // key 0, value a map ...
  // 0x1A begins a structure at tag 1. Repeating it opens a new structure inside the last, and none
  // is ever closed.
  std::string structs(levels, '\x1A');
  for (const std::string* input : {&lists, &maps, &structs}) {
    TaggedReader r(*input + Bytes({0x20, 0x01}));
    EXPECT_EQ(r.skipToTag(2), kTaggedMalformed);
    EXPECT_STREQ(r.error(), std::string("nesting too deep, depth: 64").c_str());
    TaggedMap m;
    r.Reset(*input);
    // Only the map input reaches nested maps here. The other two hold a different type at tag 1,
    // and they must fail as well.
    EXPECT_EQ(r.readMap(m, 1, true), kTaggedMalformed);
  }
  // Structures nested within the limit are followed.
  std::string ok;
  // Thirty begin heads followed by thirty end heads, placed in a list of one element, stay well
  // below depth 64, so the search passes over them to the integer at tag 2.
  for (int i = 0; i < 30; ++i) ok += '\x0A';
  ok += std::string(30, '\x0B');
  TaggedReader r(Bytes({0x19, 0x00, 0x01}) + ok + Bytes({0x20, 0x01}));
  int32_t x = 0;
  EXPECT_EQ(r.readInt32(x, 2, true), kTaggedOk) << r.error();
  EXPECT_EQ(x, 1);
}

namespace {

// A small two-field structure for the tests below. Write and Read handle only the fields;
// writeStruct and readStruct add and check the begin and end heads. Both methods use the same
// rising tag order and return the first nonzero result, so a failed first field stops the second.
struct Pair : TaggedStruct {
  int32_t a = 0;
  TaggedBuffer b;
  const char* type_name() const override { return "test.Pair"; }
  int Write(TaggedWriter& w) const override {
    int rc = w.writeInt32(a, 0);
    return rc ? rc : w.writeString(b, 1);
  }
  int Read(TaggedReader& r) override {
    int rc = r.readInt32(a, 0, true);
    return rc ? rc : r.readString(b, 1, true);
  }
};

}  // namespace

// In the expected bytes, 0a and 0b are the begin and end heads, 01 01 2c is 300 at tag 0, and 16
// 02 68 69 is "hi" at tag 1.
TEST(TaggedCodec, StructuresNestBetweenBeginAndEndHeads) {
  Pair p;
  p.a = 300;
  p.b = "hi";
  TaggedWriter w;
  ASSERT_EQ(w.writeStruct(p), kTaggedOk);
  EXPECT_EQ(Hex(w.buffer()), "0a 01 01 2c 16 02 68 69 0b");
  Pair q;
  TaggedReader r(w.buffer());
  ASSERT_EQ(r.readStruct(q), kTaggedOk);
  EXPECT_EQ(q.a, 300);
  EXPECT_EQ(q.b, "hi");

  // A structure whose own read fails passes its result and error text up.
  TaggedReader bad(Bytes({0x0A, 0x16, 0x01, 0x61, 0x0B}));
  EXPECT_EQ(bad.readStruct(q), kTaggedMalformed);
  EXPECT_STREQ(bad.error(), "require field not exist, tag: 0");
  TaggedReader not_struct(Bytes({0x06, 0x00}));
  EXPECT_EQ(not_struct.readStruct(q), kTaggedMalformed);
  EXPECT_STREQ(not_struct.error(), "read 'struct' type mismatch, ta");
}

// An envelope is a four-byte length followed by tagged fields. The byte list at tag 7 holds the
// attribute map as an encoding of its own, with the map at tag 0.
TEST(TaggedCodec, EnvelopeCarriesNamedAttributes) {
  Pair detail;
  detail.a = -1;
  TaggedWriter dw;
  dw.writeStruct(detail);
  const std::string env = kestrio::test::EncodeEnvelope({{"other", "x"}, {"detail", dw.buffer()}});
  TaggedEnvelope e;
  ASSERT_EQ(e.Decode(env.data(), static_cast<int64_t>(env.size())), kTaggedOk) << e.error;
  // The stored length counts the whole envelope, its own four bytes included.
  EXPECT_EQ(e.total_length, env.size());
  EXPECT_EQ(e.version, 2);
  EXPECT_EQ(e.request_id, 1);
  EXPECT_EQ(e.service_name, "vispar");
  ASSERT_EQ(e.attributes.size(), 2u);
  const int at = e.attributes.Find("detail");
  // Find returns the position of the entry, or -1 when the name is absent. Check for -1 before
  // using the result as an index, as the loop at the end does.
  ASSERT_EQ(at, 1);
  EXPECT_EQ(e.attributes.Find("missing"), -1);
  // Attribute values are decoded bytes, not raw fields.
  EXPECT_EQ(e.attributes.value(0), "x");
  EXPECT_EQ(e.attributes.value(1), dw.buffer());

  // Under 4 bytes: nothing to decode.
  for (size_t n = 0; n < 4; ++n) {
    TaggedEnvelope s;
    EXPECT_EQ(s.Decode(env.data(), static_cast<int64_t>(n)), kTaggedMalformed);
  }
  // A body without an attribute map decodes with no attributes.
  TaggedWriter w;
  w.writeShort(2, 1);
  w.writeInt32(9, 4);
  w.writeString("s", 5);
  w.writeString("f", 6);
  w.writeBytes("", 7);
  // The length prefix is left as four zero bytes and decoding still succeeds, so the size passed
  // to Decode is what bounds the input here.
  const std::string bare = std::string(4, '\0') + w.buffer();
  TaggedEnvelope b;
  ASSERT_EQ(b.Decode(bare.data(), static_cast<int64_t>(bare.size())), kTaggedOk) << b.error;
  EXPECT_TRUE(b.attributes.empty());
  EXPECT_EQ(b.request_id, 9);
  // A body whose tag 0 is not a map.
  TaggedWriter w2;
  w2.writeShort(2, 1);
  w2.writeInt32(9, 4);
  w2.writeString("s", 5);
  w2.writeString("f", 6);
  // 0x06 0x00 is an empty string at tag 0, so the byte list itself is well formed and the failure
  // comes from reading its contents as a map.
  w2.writeBytes(Bytes({0x06, 0x00}), 7);
  const std::string wrong = std::string(4, '\0') + w2.buffer();
  TaggedEnvelope c;
  EXPECT_EQ(c.Decode(wrong.data(), static_cast<int64_t>(wrong.size())), kTaggedMalformed);
  EXPECT_EQ(c.error, "read 'map' type mismatch, tag: ");

  // Every truncation and flip of a real envelope is handled.
  for (size_t cut = 0; cut < env.size(); ++cut) {
    const std::string part = env.substr(0, cut);
    TaggedEnvelope t;
    const int rc = t.Decode(part.data(), static_cast<int64_t>(part.size()));
    // Only the optional fields at the end may be cut off.
    if (cut < env.size() - 5) {
      EXPECT_NE(rc, kTaggedOk) << cut;
    }
  }
  for (size_t at2 = 0; at2 < env.size(); ++at2) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string f = env;
      f[at2] = static_cast<char>(f[at2] ^ (1 << bit));
      TaggedEnvelope t;
      t.Decode(f.data(), static_cast<int64_t>(f.size()));
      // The decode result is ignored on purpose: whatever attributes are present afterwards must
      // still be usable. If the name survived the flip, its value may be damaged, so it is read as
      // a structure too.
      const int d = t.attributes.Find("detail");
      if (d >= 0) {
        TaggedReader r(t.attributes.value(static_cast<size_t>(d)));
        Pair p;
        r.readStruct(p);
      }
    }
  }
}

// Misuse by the caller has its own result code, separate from malformed input: type 16 cannot
// occur in a head and is a bad argument, while 14 found in the data is malformed.
TEST(TaggedCodec, BadArguments) {
  TaggedWriter w;
  // Tags run from 0 to 255 and types from 0 to 15, so this call and the next are each one past the
  // upper limit.
  EXPECT_EQ(w.writeHead(0, 256), kTaggedBadArgument);
  EXPECT_EQ(w.writeHead(16, 0), kTaggedBadArgument);
  EXPECT_EQ(w.writeInt32(1, -1), kTaggedBadArgument);
  EXPECT_EQ(w.writeString(nullptr, 3, 0), kTaggedBadArgument);
  EXPECT_EQ(w.writeString("abc", -1, 0), kTaggedBadArgument);
  EXPECT_EQ(w.writeBytes(nullptr, 1, 0), kTaggedBadArgument);
  EXPECT_EQ(w.writeBuf("x", -2), kTaggedBadArgument);
  // A refused call must leave no partial output, such as a head without its payload, so after all
  // these failures the buffer is still empty.
  EXPECT_TRUE(w.buffer().empty());
  TaggedReader r;
  EXPECT_EQ(r.Reset(nullptr, 4), kTaggedBadArgument);
  EXPECT_EQ(r.skipField(16), kTaggedBadArgument);
  TaggedEnvelope e;
  EXPECT_EQ(e.Decode(nullptr, 10), kTaggedBadArgument);
  char out[4];
  r.Reset("ab");
  // The input is two bytes long. This request ends exactly at its end, and the next one reaches
  // one byte further and fails.
  EXPECT_EQ(r.peekBuf(out, 2, 0), kTaggedOk);
  EXPECT_EQ(r.peekBuf(out, 2, 1), kTaggedMalformed);
  EXPECT_STREQ(r.error(), "buffer overflow when peekBuf, o");
}
