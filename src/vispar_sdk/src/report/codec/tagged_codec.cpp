/*
 * Encodes and decodes a compact binary format in which a field is a head, holding a type and a
 * tag, followed by a big-endian payload. TaggedWriter appends fields to a buffer and picks the
 * shortest integer form. TaggedReader walks its own copy of the input forwards, so fields must be
 * read in ascending tag order. The lists and maps it fills hold encoded elements, heads included,
 * for later decoding. TaggedEnvelope uses the reader twice: on the packet, then on the attribute
 * map inside its body. Failures are returned as codes, with a text kept for malformed input.
 */
#include "vispar_sdk/src/report/codec/tagged_codec.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace Vispar {

// ---- Containers -------------------------------------------------------------------------------

int TaggedList::Append(std::string_view element) {
  // Elements lie end to end in data_, and offsets_ holds a leading 0 plus the end of each one:
  // "ab" then "c" gives "abc" and 0, 2, 3. An empty element repeats the previous offset.
  try {
    // Room for the new offset first, so that a failed allocation leaves the list as it was.
    // Doubling keeps a read of n elements linear: an answer may carry hundreds of thousands.
    if (offsets_.size() == offsets_.capacity()) offsets_.reserve(std::max<size_t>(16, offsets_.capacity() * 2));
    data_.append(element);
    // Cannot throw, since the room was reserved above; data_ and offsets_ therefore stay in step.
    offsets_.push_back(data_.size());
  } catch (const std::bad_alloc&) {
    data_.resize(offsets_.back());
    return kTaggedBadArgument;
  } catch (const std::length_error&) {
    return kTaggedBadArgument;
  }
  return kTaggedOk;
}

void TaggedList::PopBack() {
  // One remaining offset is the leading 0 of an empty list. It must stay, because Append and
  // PopBack read offsets_.back().
  if (offsets_.size() < 2) return;
  offsets_.pop_back();
  data_.resize(offsets_.back());
}

void TaggedList::Clear() {
  data_.clear();
  // Restores the leading 0 instead of emptying the vector, for the same reason.
  offsets_.assign(1, 0);
}

// Duplicate keys are not looked for; a second entry with the same key is stored behind the first.
int TaggedMap::Append(std::string_view key, std::string_view value) {
  if (int rc = keys_.Append(key); rc != kTaggedOk) return rc;
  if (int rc = values_.Append(value); rc != kTaggedOk) {
    keys_.PopBack();  // both lists keep the same length
    return rc;
  }
  return kTaggedOk;
}

// Linear search that returns the first match, or -1. The comparison is on the stored bytes: after
// readMap a key includes its head, while the envelope's attributes hold plain names.
int TaggedMap::Find(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return static_cast<int>(i);
  }
  return -1;
}

void TaggedMap::Clear() {
  keys_.Clear();
  values_.Clear();
}

// ---- Writer -----------------------------------------------------------------------------------

int TaggedWriter::Append(const void* bytes, size_t n) {
  try {
    out_.append(static_cast<const char*>(bytes), n);
  } catch (const std::bad_alloc&) {
    return kTaggedBadArgument;
  } catch (const std::length_error&) {
    return kTaggedBadArgument;
  }
  return kTaggedOk;
}

// The low four bits hold the type and the high four the tag: type 2 with tag 3 is 0x32. A high
// half of 15 announces that the tag follows in a second byte, so type 2 with tag 20 is 0xF2 0x14.
// Tag 15 itself therefore needs the long form too.
int TaggedWriter::writeHead(int type, int tag) {
  if (type < 0 || type > 15 || tag < 0 || tag > 255) return kTaggedBadArgument;
  if (tag < 15) return AppendByte(static_cast<uint8_t>((tag << 4) | type));
  const uint8_t head[2] = {static_cast<uint8_t>(0xF0 | type), static_cast<uint8_t>(tag)};
  return Append(head, 2);
}

// Zero is stored as a head without payload, which the integer reads turn back into 0. The wider
// integer writers end up here for small values, so a zero of any width takes this form.
int TaggedWriter::writeChar(int8_t value, int tag) {
  if (value == 0) return writeHead(kTaggedZero, tag);
  if (int rc = writeHead(kTaggedInt8, tag); rc != kTaggedOk) return rc;
  return AppendByte(static_cast<uint8_t>(value));
}

// Values that fit a smaller type are passed down: 5 becomes one payload byte, while 300 (0x012C)
// is written as 01 2C. The field does not record the original width, so a reader must accept the
// narrower forms.
int TaggedWriter::writeShort(int16_t value, int tag) {
  if (value >= std::numeric_limits<int8_t>::min() && value <= std::numeric_limits<int8_t>::max())
    return writeChar(static_cast<int8_t>(value), tag);
  if (int rc = writeHead(kTaggedInt16, tag); rc != kTaggedOk) return rc;
  const uint16_t u = static_cast<uint16_t>(value);
  const uint8_t b[2] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return Append(b, 2);
}

// 40000 is above the int16 maximum of 32767 and takes four bytes, 00 00 9C 40; 300 goes on to
// writeShort.
int TaggedWriter::writeInt32(int32_t value, int tag) {
  if (value >= std::numeric_limits<int16_t>::min() && value <= std::numeric_limits<int16_t>::max())
    return writeShort(static_cast<int16_t>(value), tag);
  if (int rc = writeHead(kTaggedInt32, tag); rc != kTaggedOk) return rc;
  const uint32_t u = static_cast<uint32_t>(value);
  const uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u)};
  return Append(b, 4);
}

int TaggedWriter::writeInt64(int64_t value, int tag) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
    return writeInt32(static_cast<int32_t>(value), tag);
  if (int rc = writeHead(kTaggedInt64, tag); rc != kTaggedOk) return rc;
  const uint64_t u = static_cast<uint64_t>(value);
  uint8_t b[8];
  // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 4294967296 is written as 00
  // 00 00 01 00 00 00 00.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return Append(b, 8);
}

// Up to 255 bytes the length takes one byte; 256 bytes switch to the four-byte form, 00 00 01 00.
// The int32 limit matters because Skip reads that length as signed and rejects negative ones.
int TaggedWriter::writeString(std::string_view bytes, int tag) {
  if (bytes.size() < 256) {
    if (int rc = writeHead(kTaggedString1, tag); rc != kTaggedOk) return rc;
    if (int rc = AppendByte(static_cast<uint8_t>(bytes.size())); rc != kTaggedOk) return rc;
    return Append(bytes.data(), bytes.size());
  }
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTaggedBadArgument;
  if (int rc = writeHead(kTaggedString4, tag); rc != kTaggedOk) return rc;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  if (int rc = Append(b, 4); rc != kTaggedOk) return rc;
  return Append(bytes.data(), bytes.size());
}

int TaggedWriter::writeString(const void* bytes, int64_t length, int tag) {
  // A null pointer is accepted with length 0 and then writes an empty string.
  if (length < 0 || (!bytes && length > 0)) return kTaggedBadArgument;
  return writeString(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length)), tag);
}

// Keys and values are plain bytes here and get their own string heads, tag 0 for the key and tag 1
// for the value. If a write fails midway, the bytes written so far stay in the buffer.
int TaggedWriter::writeMap(const TaggedMap& map, int tag) {
  if (map.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTaggedBadArgument;
  if (int rc = writeHead(kTaggedMapType, tag); rc != kTaggedOk) return rc;
  if (int rc = writeInt32(static_cast<int32_t>(map.size()), 0); rc != kTaggedOk) return rc;
  for (size_t i = 0; i < map.size(); ++i) {
    if (int rc = writeString(map.key(i), 0); rc != kTaggedOk) return rc;
    if (int rc = writeString(map.value(i), 1); rc != kTaggedOk) return rc;
  }
  return kTaggedOk;
}

// Unlike in writeMap, the elements are copied as they stand, so each must already be a complete
// encoded field with its head. That is the form readVector delivers.
int TaggedWriter::writeVector(const TaggedList& elements, int tag) {
  if (elements.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTaggedBadArgument;
  if (int rc = writeHead(kTaggedList, tag); rc != kTaggedOk) return rc;
  if (int rc = writeInt32(static_cast<int32_t>(elements.size()), 0); rc != kTaggedOk) return rc;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (int rc = writeBuf(elements[i]); rc != kTaggedOk) return rc;
  }
  return kTaggedOk;
}

// Writes one element head for the whole run instead of one for each byte, then the count and the
// raw bytes. Empty input still produces both heads and a zero count, so readBytes finds the field.
int TaggedWriter::writeBytes(std::string_view bytes, int tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTaggedBadArgument;
  if (int rc = writeHead(kTaggedSimpleList, tag); rc != kTaggedOk) return rc;
  if (int rc = writeHead(kTaggedInt8, 0); rc != kTaggedOk) return rc;
  if (int rc = writeInt32(static_cast<int32_t>(bytes.size()), 0); rc != kTaggedOk) return rc;
  return Append(bytes.data(), bytes.size());
}

int TaggedWriter::writeBytes(const void* bytes, int64_t length, int tag) {
  if (length < 0 || (!bytes && length > 0)) return kTaggedBadArgument;
  return writeBytes(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length)), tag);
}

// The members are encoded into a separate writer first, so a failing Write adds nothing to this
// buffer. The struct is written at tag 0, where readStruct looks for it.
int TaggedWriter::writeStruct(const TaggedStruct& s) {
  TaggedWriter inner;
  if (int rc = s.Write(inner); rc != kTaggedOk) return rc;
  if (int rc = writeHead(kTaggedStructBegin, 0); rc != kTaggedOk) return rc;
  if (int rc = writeBuf(inner.buffer()); rc != kTaggedOk) return rc;
  return writeHead(kTaggedStructEnd, 0);
}

int TaggedWriter::writeBuf(std::string_view bytes) { return Append(bytes.data(), bytes.size()); }

int TaggedWriter::writeBuf(const void* bytes, int64_t length) {
  if (length < 0 || (!bytes && length > 0)) return kTaggedBadArgument;
  return Append(bytes, static_cast<size_t>(length));
}

// ---- Reader -----------------------------------------------------------------------------------

int TaggedReader::Reset(std::string_view input) {
  pos_ = 0;
  error_[0] = '\0';
  head_type_ = head_tag_ = 0;
  try {
    in_.assign(input);
  } catch (const std::bad_alloc&) {
    in_.clear();
    return kTaggedBadArgument;
  } catch (const std::length_error&) {
    in_.clear();
    return kTaggedBadArgument;
  }
  return kTaggedOk;
}

int TaggedReader::Reset(const void* bytes, int64_t length) {
  if (length < 0 || (!bytes && length > 0)) return kTaggedBadArgument;
  return Reset(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// Returns kTaggedMalformed so that callers can report and leave in one statement. Text longer than
// error_ is cut, and the result stays null-terminated.
int TaggedReader::Fail(const char* format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const size_t n = std::min(std::strlen(text), sizeof error_ - 1);
  std::memcpy(error_, text, n);
  error_[n] = '\0';
  return kTaggedMalformed;
}

int TaggedReader::Overflow() {
  return Fail("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(in_.size()));
}

// Reads four bytes without a bounds check; callers must have confirmed Have(4) first.
uint32_t TaggedReader::Be32() const {
  const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + pos_);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int TaggedReader::peekBuf(void* out, size_t length, size_t offset) {
  if (!out && length > 0) return kTaggedBadArgument;
  // Subtracting instead of adding keeps huge arguments from wrapping around. The offset is tested
  // first, because the second subtraction relies on it. With 6 bytes left, offset 2 and length 4
  // pass, while length 5 fails. The position does not move.
  if (offset > in_.size() - pos_ || length > in_.size() - pos_ - offset) {
    return Overflow();
  }
  if (length > 0) std::memcpy(out, in_.data() + pos_ + offset, length);
  return kTaggedOk;
}

// Decodes the head at the current position without consuming it: 0x32 gives type 2, tag 3 and
// length 1, and 0xF2 0x14 gives type 2, tag 20 and length 2. Callers advance by head_len
// themselves.
int TaggedReader::PeekHead(uint8_t& type, uint8_t& tag, size_t& head_len) {
  if (!Have(1)) return Overflow();
  const uint8_t b = static_cast<uint8_t>(in_[pos_]);
  type = b & 0x0F;
  if (b < 0xF0) {
    tag = b >> 4;
    head_len = 1;
    return kTaggedOk;
  }
  if (!Have(2)) return Overflow();
  tag = static_cast<uint8_t>(in_[pos_ + 1]);
  head_len = 2;
  return kTaggedOk;
}

// Skips fields with lower tags and stops in front of the wanted head. A higher tag or a struct end
// means the field is missing, and that head is left unread. With tags 1 and 4 present, a search
// for 3 passes 1 and stops at 4, so a later read of 4 still succeeds.
int TaggedReader::skipToTag(int tag) {
  for (;;) {
    uint8_t type, t;
    size_t len;
    if (int rc = PeekHead(type, t, len); rc != kTaggedOk) return rc;
    if (t == tag) return kTaggedOk;
    if (t < tag && type != kTaggedStructEnd) {
      pos_ += len;
      if (int rc = Skip(type, depth_); rc != kTaggedOk) return rc;
      continue;
    }
    return Fail("tag %d not found", t);
  }
}

int TaggedReader::readHead(int tag, bool required) {
  if (tag < 0 || tag > 255) return kTaggedBadArgument;
  // For an optional field, running out of input also counts as absent, which lets a sender leave
  // out trailing fields.
  if (skipToTag(tag) != kTaggedOk) {
    if (!required) return kTaggedAbsent;
    return Fail("require field not exist, tag: %d", tag);
  }
  size_t len;
  // Cannot fail, since skipToTag has just read this same head.
  PeekHead(head_type_, head_tag_, len);
  pos_ += len;
  return kTaggedOk;
}

// Goes through readHead and so overwrites head_type_. Callers have to test the container's own
// type before they ask for the count.
int TaggedReader::ReadCount(int32_t& count) {
  count = 0;
  return readInt32(count, 0, true);
}

int TaggedReader::skipField(int type) {
  if (type < 0 || type > 15) return kTaggedBadArgument;
  return Skip(type, depth_);
}

// Passes over the payload of a field whose head is already consumed. Bounds are checked before the
// position moves, and depth counts the containers around the field, so that nested input cannot
// recurse without limit.
int TaggedReader::Skip(int type, int depth) {
  switch (type) {
    case kTaggedInt8:
      if (!Have(1)) return Overflow();
      pos_ += 1;
      return kTaggedOk;
    case kTaggedInt16:
      if (!Have(2)) return Overflow();
      pos_ += 2;
      return kTaggedOk;
    case kTaggedInt32:
    case kTaggedFloat:
      if (!Have(4)) return Overflow();
      pos_ += 4;
      return kTaggedOk;
    case kTaggedInt64:
    case kTaggedDouble:
      if (!Have(8)) return Overflow();
      pos_ += 8;
      return kTaggedOk;
    case kTaggedString1: {
      if (!Have(1)) return Overflow();
      const size_t n = static_cast<uint8_t>(in_[pos_]);
      // The length byte is counted along with the text: a string of 5 bytes needs 6 and moves the
      // position by 6.
      if (!Have(1 + n)) return Overflow();
      pos_ += 1 + n;
      return kTaggedOk;
    }
    case kTaggedString4: {
      if (!Have(4)) return Overflow();
      const int32_t n = static_cast<int32_t>(Be32());
      if (n < 0 || !Have(4 + static_cast<size_t>(n))) return Overflow();
      pos_ += 4 + static_cast<size_t>(n);
      return kTaggedOk;
    }
    // A map holds a key and a value per entry, so twice the count is skipped. The product is
    // formed in 64 bits, as 1,500,000,000 entries would make 3,000,000,000 elements and overflow
    // an int32.
    case kTaggedMapType:
    case kTaggedList: {
      if (depth >= kTaggedMaxNesting) return Fail("nesting too deep, depth: %d", depth);
      int32_t count;
      if (int rc = ReadCount(count); rc != kTaggedOk) return rc;
      // Every element costs at least one byte, so the loop ends with the input.
      const int64_t fields = type == kTaggedMapType ? int64_t{count} * 2 : int64_t{count};
      for (int64_t i = 0; i < fields; ++i) {
        if (int rc = SkipElement(depth + 1); rc != kTaggedOk) return rc;
      }
      return kTaggedOk;
    }
    case kTaggedStructBegin:
      return SkipStructEnd(depth + 1, nullptr);
    // Neither type has a payload; the head was the whole field.
    case kTaggedStructEnd:
    case kTaggedZero:
      return kTaggedOk;
    case kTaggedSimpleList: {
      if (depth >= kTaggedMaxNesting) return Fail("nesting too deep, depth: %d", depth);
      uint8_t t, g;
      size_t len;
      if (int rc = PeekHead(t, g, len); rc != kTaggedOk) return rc;
      // The format allows byte elements only in this compact list; with another element type the
      // count would not give the payload's size in bytes.
      if (t != kTaggedInt8) return Fail("skipField with invalid type, type value: %d, %d.", type, t);
      pos_ += len;
      int32_t n;
      if (int rc = ReadCount(n); rc != kTaggedOk) return rc;
      if (n < 0 || !Have(static_cast<size_t>(n))) return Overflow();
      pos_ += static_cast<size_t>(n);
      return kTaggedOk;
    }
    default:
      return Fail("skipField with invalid type, type value:%d.", type);
  }
}

// One whole element (head and contents) at `depth`.
int TaggedReader::SkipElement(int depth) {
  uint8_t t, g;
  size_t len;
  if (int rc = PeekHead(t, g, len); rc != kTaggedOk) return rc;
  pos_ += len;
  return Skip(t, depth);
}

// Finds the end of a struct whose begin head is consumed and leaves the position just behind the
// end head. Structs nested directly inside are counted in open instead of recursing: begin, end,
// end takes it from 1 to 2, 1 and 0. The nesting limit still applies, because open is added to
// depth.
int TaggedReader::SkipStructEnd(int depth, size_t* end_head_len) {
  int open = 1;
  for (;;) {
    if (depth + open - 1 >= kTaggedMaxNesting) return Fail("nesting too deep, depth: %d", depth + open - 1);
    uint8_t type, tag;
    size_t len;
    if (int rc = PeekHead(type, tag, len); rc != kTaggedOk) return rc;
    pos_ += len;
    if (type == kTaggedStructBegin) {
      ++open;
    } else if (type == kTaggedStructEnd) {
      if (--open == 0) {
        // The end head can be one or two bytes long, and readStruct needs the length to cut it off
        // the contents.
        if (end_head_len) *end_head_len = len;
        return kTaggedOk;
      }
    } else if (int rc = Skip(type, depth + open); rc != kTaggedOk) {
      return rc;
    }
  }
}

// Treats the field as optional: when it is absent the call succeeds and out keeps its value, so
// callers preset their default.
int TaggedReader::readChar(int8_t& out, int tag) {
  int rc = readHead(tag, false);
  if (rc == kTaggedAbsent) return kTaggedOk;
  if (rc != kTaggedOk) return rc;
  switch (head_type_) {
    case kTaggedZero:
      out = 0;
      return kTaggedOk;
    case kTaggedInt8:
      if (!Have(1)) return Overflow();
      out = static_cast<int8_t>(in_[pos_]);
      pos_ += 1;
      return kTaggedOk;
    default:
      return Fail("read 'Char' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  }
}

int TaggedReader::readBool(bool& out, int tag) {
  // Starts from the caller's value, so a missing field leaves out as it was. A non-zero byte
  // counts as true.
  int8_t v = out ? 1 : 0;
  if (int rc = readChar(v, tag); rc != kTaggedOk) return rc;
  out = v != 0;
  return kTaggedOk;
}

namespace {

// Sign-extending reads of the big-endian integer forms.
int64_t ReadSigned(const char* p, int width) {
  uint64_t u = 0;
  for (int i = 0; i < width; ++i) u = (u << 8) | static_cast<uint8_t>(p[i]);
  switch (width) {
    case 1:
      return static_cast<int8_t>(u);
    case 2:
      return static_cast<int16_t>(u);
    case 4:
      return static_cast<int32_t>(u);
    default:
      return static_cast<int64_t>(u);
  }
}

int WidthOf(int type) {
  switch (type) {
    case kTaggedInt8:
      return 1;
    case kTaggedInt16:
      return 2;
    case kTaggedInt32:
      return 4;
    case kTaggedInt64:
      return 8;
    default:
      // Zero marks a type that is not an integer with a payload; ReadInteger reports it as a
      // mismatch.
      return 0;
  }
}

}  // namespace

// An integer field of at most `max_width` bytes; kTaggedAbsent when an optional one is missing.
int TaggedReader::ReadInteger(int64_t& out, int tag, bool required, int max_width, const char* what) {
  if (int rc = readHead(tag, required); rc != kTaggedOk) return rc;
  if (head_type_ == kTaggedZero) {
    out = 0;
    return kTaggedOk;
  }
  const int w = WidthOf(head_type_);
  // Narrower forms are accepted because the writer shrinks small values, so an int64 field holding
  // 5 arrives with one byte. Wider forms are refused, which keeps the casts in readShort and
  // readInt32 free of loss.
  if (w == 0 || w > max_width) return Fail("read '%s' type mismatch, tag: %d, get type: %d.", what, tag, head_type_);
  if (!Have(static_cast<size_t>(w))) return Overflow();
  out = ReadSigned(in_.data() + pos_, w);
  pos_ += static_cast<size_t>(w);
  return kTaggedOk;
}

int TaggedReader::readShort(int16_t& out, int tag, bool required) {
  int64_t v = 0;
  const int rc = ReadInteger(v, tag, required, 2, "Short");
  if (rc == kTaggedOk) out = static_cast<int16_t>(v);
  // An absent optional field becomes success with out unchanged; callers cannot tell it from a
  // field that was present.
  return rc == kTaggedAbsent ? kTaggedOk : rc;
}

int TaggedReader::readInt32(int32_t& out, int tag, bool required) {
  int64_t v = 0;
  const int rc = ReadInteger(v, tag, required, 4, "Int32");
  if (rc == kTaggedOk) out = static_cast<int32_t>(v);
  return rc == kTaggedAbsent ? kTaggedOk : rc;
}

// The field is required, so kTaggedAbsent cannot come back from here.
int TaggedReader::readInt64(int64_t& out, int tag) { return ReadInteger(out, tag, true, 8, "Int64"); }

int TaggedReader::readString(TaggedBuffer& out, int tag, bool required) {
  int rc = readHead(tag, required);
  if (rc == kTaggedAbsent) return kTaggedOk;
  if (rc != kTaggedOk) return rc;
  size_t n;
  if (head_type_ == kTaggedString1) {
    if (!Have(1)) return Overflow();
    n = static_cast<uint8_t>(in_[pos_]);
    pos_ += 1;
  } else if (head_type_ == kTaggedString4) {
    if (!Have(4)) return Overflow();
    const uint32_t u = Be32();
    // Refused before anything is allocated.
    if (u > kTaggedMaxStringSize) return Fail("invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(u));
    n = u;
    pos_ += 4;
  } else {
    return Fail("read 'string' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  }
  // Needed before the copy: assign from a position stops quietly at the end of the source, so a
  // truncated field would otherwise look like a shorter valid string.
  if (!Have(n)) return Overflow();
  try {
    out.assign(in_, pos_, n);
  } catch (const std::bad_alloc&) {
    return kTaggedBadArgument;
  }
  pos_ += n;
  return kTaggedOk;
}

// Adds to out without clearing it, and on a failure the entries read so far remain. No memory is
// reserved from count, since that number comes from the input and may be far larger than the data
// behind it.
int TaggedReader::readMap(TaggedMap& out, int tag, bool required) {
  int rc = readHead(tag, required);
  if (rc == kTaggedAbsent) return kTaggedOk;
  if (rc != kTaggedOk) return rc;
  if (head_type_ != kTaggedMapType) return Fail("read 'map' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  if (depth_ >= kTaggedMaxNesting) return Fail("nesting too deep, depth: %d", depth_);
  int32_t count;
  if (int rc2 = ReadCount(count); rc2 != kTaggedOk) return rc2;
  if (count < 0) return Fail("invalid map, tag: %d, size: %d", tag, count);
  for (int32_t i = 0; i < count; ++i) {
    // SkipElement moves over one encoded field, so the positions before and after it frame the raw
    // bytes. The head stays in the slice, and the element can be decoded later by a reader of its
    // own.
    const size_t key_at = pos_;
    if (int r = SkipElement(depth_ + 1); r != kTaggedOk) return r;
    const size_t value_at = pos_;
    if (int r = SkipElement(depth_ + 1); r != kTaggedOk) return r;
    const std::string_view all(in_);
    if (int r = out.Append(all.substr(key_at, value_at - key_at), all.substr(value_at, pos_ - value_at)); r != kTaggedOk)
      return r;
  }
  return kTaggedOk;
}

// Works like readMap with a single slice per element, again appending to what out already holds.
int TaggedReader::readVector(TaggedList& out, int tag, bool required) {
  int rc = readHead(tag, required);
  if (rc == kTaggedAbsent) return kTaggedOk;
  if (rc != kTaggedOk) return rc;
  if (head_type_ != kTaggedList) return Fail("read 'vector' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  if (depth_ >= kTaggedMaxNesting) return Fail("nesting too deep, depth: %d", depth_);
  int32_t count;
  if (int rc2 = ReadCount(count); rc2 != kTaggedOk) return rc2;
  if (count < 0) return Fail("invalid size, tag: %d, type: %d, size: %d", tag, kTaggedList, count);
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = pos_;
    if (int r = SkipElement(depth_ + 1); r != kTaggedOk) return r;
    if (int r = out.Append(std::string_view(in_).substr(at, pos_ - at)); r != kTaggedOk) return r;
  }
  return kTaggedOk;
}

// Mirrors writeBytes: the list head, one byte-type head, the count, then the raw bytes. The field
// is required.
int TaggedReader::readBytes(TaggedBuffer& out, int tag) {
  if (int rc = readHead(tag, true); rc != kTaggedOk) return rc;
  if (head_type_ != kTaggedSimpleList) return Fail("type mismatch, tag: %d, type: %d", tag, head_type_);
  uint8_t t, g;
  size_t len;
  if (int rc = PeekHead(t, g, len); rc != kTaggedOk) return rc;
  if (t != kTaggedInt8) return Fail("type mismatch, tag: %d, type: %d, %d", tag, kTaggedSimpleList, t);
  pos_ += len;
  int32_t n;
  if (int rc = ReadCount(n); rc != kTaggedOk) return rc;
  if (n < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, kTaggedSimpleList, kTaggedInt8, n);
  if (!Have(static_cast<size_t>(n))) return Overflow();
  try {
    out.assign(in_, pos_, static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kTaggedBadArgument;
  }
  pos_ += static_cast<size_t>(n);
  return kTaggedOk;
}

int TaggedReader::readStruct(TaggedStruct& s) {
  if (int rc = readHead(0, true); rc != kTaggedOk) return rc;
  if (head_type_ != kTaggedStructBegin)
    return Fail("read 'struct' type mismatch, tag: %d, get type: %d.", 0, head_type_);
  // The struct's extent is found first, and the inner reader gets only the bytes between begin and
  // end head. With begin at 1 and a one-byte end head at 9, pos_ is 10 and the slice is 8 bytes
  // long. A search for a missing member thus cannot run into the fields behind the struct.
  const size_t begin = pos_;
  size_t end_len = 1;
  if (int rc = SkipStructEnd(depth_ + 1, &end_len); rc != kTaggedOk) return rc;
  TaggedReader inner;
  inner.depth_ = depth_ + 1;
  if (int rc = inner.Reset(std::string_view(in_).substr(begin, pos_ - end_len - begin)); rc != kTaggedOk) return rc;
  const int rc = s.Read(inner);
  // The inner reader is about to be destroyed, so its message is copied out. This reader already
  // stands behind the struct, whether or not s.Read consumed every member.
  if (rc != kTaggedOk) std::memcpy(error_, inner.error_, sizeof error_);
  return rc;
}

// ---- Envelope ---------------------------------------------------------------------------------

namespace {

int Fail(std::string& error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Keeps at most 31 characters of the message: "invalid map, tag: 0, size: -1" has 29 and fits,
// longer texts are cut.
int Fail(std::string& error, const char* format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error.assign(text, std::min<size_t>(31, std::strlen(text)));
  return kTaggedMalformed;
}

}  // namespace

// Decodes a packet that starts with a four-byte big-endian length, which the reader does not see.
// Members are overwritten as decoding goes on, so after a failure the envelope may hold a mix of
// old and new values and should not be used.
int TaggedEnvelope::Decode(const void* bytes, int64_t length) {
  if (length < 0 || (!bytes && length > 0)) return kTaggedBadArgument;
  if (length < 4) return kTaggedMalformed;
  const auto* p = static_cast<const uint8_t*>(bytes);
  TaggedReader r;
  if (int rc = r.Reset(p + 4, length - 4); rc != kTaggedOk) return rc;
  auto done = [&](int rc) {
    if (rc != kTaggedOk) error = r.error();
    return rc;
  };
  // The reads must stay in ascending tag order, because the reader cannot go back. Tags 1, 4, 5, 6
  // and 7 are required; the others keep their present value when absent.
  if (int rc = r.readShort(version, 1, true); rc != kTaggedOk) return done(rc);
  if (int rc = r.readChar(packet_type, 2); rc != kTaggedOk) return done(rc);
  if (int rc = r.readInt32(message_type, 3, false); rc != kTaggedOk) return done(rc);
  if (int rc = r.readInt32(request_id, 4, true); rc != kTaggedOk) return done(rc);
  if (int rc = r.readString(service_name, 5, true); rc != kTaggedOk) return done(rc);
  if (int rc = r.readString(function_name, 6, true); rc != kTaggedOk) return done(rc);
  if (int rc = r.readBytes(body, 7); rc != kTaggedOk) return done(rc);
  if (int rc = r.readInt32(timeout, 8, false); rc != kTaggedOk) return done(rc);
  if (int rc = r.readMap(context, 9, false); rc != kTaggedOk) return done(rc);
  if (int rc = r.readMap(status, 10, false); rc != kTaggedOk) return done(rc);

  // The body holds the attributes: names to byte strings, read as values, not raw fields.
  if (int rc = r.Reset(body); rc != kTaggedOk) return done(rc);
  attributes.Clear();
  // An empty body counts as an absent map, so a packet without attributes decodes successfully.
  int rc = r.readHead(0, false);
  if (rc == kTaggedOk) {
    // Must come before the count is read, which replaces the stored head type.
    if (r.head_type() != kTaggedMapType)
      return Fail(error, "read 'map' type mismatch, tag: %d, get type: %d.", 0, r.head_type());
    int32_t count = 0;
    if (int c = r.readInt32(count, 0, true); c != kTaggedOk) return done(c);
    if (count < 0) return Fail(error, "invalid map, tag: %d, size: %d", 0, count);
    for (int32_t i = 0; i < count; ++i) {
      // Fresh buffers for each entry. The decoded contents are stored without heads, so attributes
      // can be searched by plain name, unlike context and status, which readMap fills with raw
      // fields.
      TaggedBuffer name, value;
      if (int c = r.readString(name, 0, true); c != kTaggedOk) return done(c);
      if (int c = r.readBytes(value, 1); c != kTaggedOk) return done(c);
      if (int c = attributes.Append(name, value); c != kTaggedOk) return done(c);
    }
  } else if (rc != kTaggedAbsent) {
    return done(rc);
  }
  // Set last, so it changes only when the whole packet has been decoded.
  total_length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  return kTaggedOk;
}

}  // namespace Vispar
