#pragma once
// The tagged binary codec of the report packets. A structure is a sequence of numbered fields;
// each field is a head (tag 0-255 and a type code 0-15) followed by its value. Integers are
// big-endian and always written in their narrowest form. A reader finds its fields by tag,
// searching forward only, and skips the fields it does not ask for by their type.
//
// Every operation returns a result code (kTaggedOk, kTaggedMalformed, kTaggedBadArgument,
// kTaggedAbsent); nothing throws. Readers check every length against the input before use and
// limit how deeply containers nest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vispar {

inline constexpr int kTaggedOk = 0;
inline constexpr int kTaggedMalformed = -3;    // bad input; the reader holds an error text
inline constexpr int kTaggedBadArgument = -5;  // bad argument or out of memory
inline constexpr int kTaggedAbsent = -6;       // an optional field is absent (internal)

enum TaggedType : uint8_t {
  kTaggedInt8 = 0,
  kTaggedInt16 = 1,
  kTaggedInt32 = 2,
  kTaggedInt64 = 3,
  kTaggedFloat = 4,
  kTaggedDouble = 5,
  kTaggedString1 = 6,      // 1 length byte
  kTaggedString4 = 7,      // 4-byte big-endian length
  kTaggedMapType = 8,
  kTaggedList = 9,
  kTaggedStructBegin = 10,
  kTaggedStructEnd = 11,
  kTaggedZero = 12,
  kTaggedSimpleList = 13,  // byte list
};

// Longest long string a reader accepts.
inline constexpr uint32_t kTaggedMaxStringSize = 104857600;
// Deepest nesting of maps, lists, byte lists and structures a reader follows.
inline constexpr int kTaggedMaxNesting = 64;

// Content bytes; like the buffer it stands for, a std::string keeps a NUL after its content.
using TaggedBuffer = std::string;

// Byte strings appended one after another, stored end to end with an offset table.
class TaggedList {
 public:
  explicit TaggedList(std::string type_name = "string") : type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }
  size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    return std::string_view(data_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  int Append(std::string_view element);
  void PopBack();
  void Clear();

 private:
  std::string type_name_;
  std::string data_;
  std::vector<size_t> offsets_{0};
};

// Keys and values in insertion order. A map built for writing holds plain strings; a map read
// with readMap holds each key and value as its raw encoded field, head included.
class TaggedMap {
 public:
  explicit TaggedMap(std::string key_type = "string", std::string value_type = "string")
      : keys_(std::move(key_type)), values_(std::move(value_type)) {}
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::string_view key(size_t i) const { return keys_[i]; }
  std::string_view value(size_t i) const { return values_[i]; }
  const TaggedList& keys() const { return keys_; }
  const TaggedList& values() const { return values_; }
  int Append(std::string_view key, std::string_view value);
  // Index of the first entry whose key equals the bytes, or -1.
  int Find(std::string_view key) const;
  void Clear();

 private:
  TaggedList keys_;
  TaggedList values_;
};

class TaggedWriter;
class TaggedReader;

// A structure record: its fields are written and read by its own operations.
class TaggedStruct {
 public:
  virtual ~TaggedStruct() = default;
  virtual const char* type_name() const = 0;
  virtual int Write(TaggedWriter& w) const = 0;
  virtual int Read(TaggedReader& r) = 0;
};

class TaggedWriter {
 public:
  int writeHead(int type, int tag);
  int writeChar(int8_t value, int tag);
  int writeBool(bool value, int tag) { return writeChar(value ? 1 : 0, tag); }
  int writeShort(int16_t value, int tag);
  int writeInt32(int32_t value, int tag);
  int writeInt64(int64_t value, int tag);
  int writeString(std::string_view bytes, int tag);
  int writeString(const void* bytes, int64_t length, int tag);
  int writeMap(const TaggedMap& map, int tag);
  // A list whose elements are already encoded as fields with tag 0.
  int writeVector(const TaggedList& elements, int tag);
  int writeBytes(std::string_view bytes, int tag);
  int writeBytes(const void* bytes, int64_t length, int tag);
  // The structure between begin and end heads with tag 0.
  int writeStruct(const TaggedStruct& s);
  // Raw bytes, no head.
  int writeBuf(std::string_view bytes);
  int writeBuf(const void* bytes, int64_t length);

  const TaggedBuffer& buffer() const { return out_; }
  TaggedBuffer Release() { return std::move(out_); }

 private:
  int Append(const void* bytes, size_t n);
  int AppendByte(uint8_t b) { return Append(&b, 1); }
  TaggedBuffer out_;
};

class TaggedReader {
 public:
  TaggedReader() = default;
  explicit TaggedReader(std::string_view input) { Reset(input); }
  // Copies the input and puts the position back to 0.
  int Reset(std::string_view input);
  int Reset(const void* bytes, int64_t length);

  // Moves to the field with the tag (forward only) and past its head.
  int readHead(int tag, bool required);
  int skipToTag(int tag);
  // Moves past a value whose head has been read.
  int skipField(int type);
  int peekBuf(void* out, size_t length, size_t offset);

  int readChar(int8_t& out, int tag);  // always optional
  int readBool(bool& out, int tag);    // an 8-bit integer; always optional
  int readShort(int16_t& out, int tag, bool required);
  int readInt32(int32_t& out, int tag, bool required);
  int readInt64(int64_t& out, int tag);  // always required
  int readString(TaggedBuffer& out, int tag, bool required);
  int readMap(TaggedMap& out, int tag, bool required);
  int readVector(TaggedList& out, int tag, bool required);
  int readBytes(TaggedBuffer& out, int tag);  // always required
  int readStruct(TaggedStruct& s);            // tag 0, required

  // The last error text (at most 31 characters).
  const char* error() const { return error_; }
  size_t position() const { return pos_; }
  size_t size() const { return in_.size(); }
  int head_type() const { return head_type_; }
  int head_tag() const { return head_tag_; }

 private:
  int PeekHead(uint8_t& type, uint8_t& tag, size_t& head_len);
  int Skip(int type, int depth);
  int SkipElement(int depth);
  int ReadInteger(int64_t& out, int tag, bool required, int max_width, const char* what);
  int SkipStructEnd(int depth, size_t* end_head_len);
  int ReadCount(int32_t& count);
  int Overflow();
  int Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Have(size_t n) const { return n <= in_.size() - pos_; }
  uint32_t Be32() const;

  TaggedBuffer in_;
  size_t pos_ = 0;
  char error_[32] = {};
  uint8_t head_type_ = 0;
  uint8_t head_tag_ = 0;
  int depth_ = 0;  // nesting of the structure this reader was made for
};

// The answer envelope: a 4-byte big-endian total length, then the fields below; its body holds
// a map of attribute names to byte strings.
struct TaggedEnvelope {
  uint32_t total_length = 0;
  int16_t version = 2;
  int8_t packet_type = 0;
  int32_t message_type = 0;
  int32_t request_id = 0;
  TaggedBuffer service_name;
  TaggedBuffer function_name;
  TaggedBuffer body;
  int32_t timeout = 0;
  TaggedMap context;     // raw fields
  TaggedMap status;      // raw fields
  TaggedMap attributes{"string", "bytes"};  // decoded names and values
  std::string error;     // the reader's error text after a failed decode

  int Decode(const void* bytes, int64_t length);
};

}  // namespace Vispar
