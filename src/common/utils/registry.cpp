/*
 * Stores and reads typed registry values, and builds the URL protocol entry, the uninstall entry
 * and the per-user records from those helpers. Texts and 64-bit numbers are packed and unpacked
 * byte by byte, lowest byte first, so the stored form does not depend on the machine's byte order.
 * Reads check type and size before they use the data, while writes go through OpenForWrite, which
 * creates a missing key. MarkFlag and DurationRecord work out their key path once, when
 * constructed, and use it for each later access.
 */
#include "common/utils/registry.h"

#include <vector>

#include "common/paths_config.h"

namespace utils {

namespace {

using registry::Key;
using registry::Status;

// Opens the key for writing, creating it when that fails, and trying the open once more when
// the create failed too (another writer may have made it meanwhile).
bool OpenForWrite(HKEY root, std::u16string_view sub_key, Key* key) {
  if (registry::OpenKey(root, sub_key, registry::KEY_WRITE, key) == registry::ERROR_SUCCESS) return true;
  if (registry::CreateKey(root, sub_key, registry::KEY_READ | registry::KEY_WRITE, key) == registry::ERROR_SUCCESS)
    return true;
  return registry::OpenKey(root, sub_key, registry::KEY_WRITE, key) == registry::ERROR_SUCCESS;
}

std::u16string_view UpToNul(std::u16string_view s) {
  const size_t n = s.find(u'\0');
  return n == std::u16string_view::npos ? s : s.substr(0, n);
}

// Puts one backslash between the parts unless a is empty or already ends with one: "A" and "B"
// give "A\B", and an empty a gives just b.
std::u16string Join(std::u16string_view a, std::u16string_view b) {
  std::u16string out(a);
  if (!out.empty() && out.back() != u'\\') out += u'\\';
  out += b;
  return out;
}

// The product key of PathsConfig, or the default one before PathsConfig::Init.
std::u16string ProductKey() {
  const std::u16string key = PathsConfig::Instance().RegKey(ComponentType::kOther);
  return key.empty() ? std::u16string(kDefaultProductKey) : key;
}

}  // namespace

std::u16string RegReadString(HKEY root, std::u16string_view sub_key, std::u16string_view value_name,
                             std::u16string_view def) {
  Key key;
  if (registry::OpenKey(root, sub_key, registry::KEY_READ | registry::KEY_WOW64_64KEY, &key) !=
      registry::ERROR_SUCCESS)
    return std::u16string(def);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry::QueryValue(key.get(), value_name, &type, &data) != registry::ERROR_SUCCESS)
    return std::u16string(def);
  // This leaves at least one whole character, which text.back() below relies on.
  if ((type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) || data.size() < 2 || data.size() % 2 != 0)
    return std::u16string(def);
  std::u16string text(data.size() / 2, u'\0');
  // The low byte comes first, so the bytes 41 00 give U+0041.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (text.back() != u'\0') return std::u16string(def);
  // The last character is known to be a NUL, so find cannot fail here. An earlier NUL cuts the
  // text: "A", NUL, "B", NUL gives "A".
  text.resize(text.find(u'\0'));
  return text;
}

std::optional<uint64_t> RegReadQword(HKEY root, std::u16string_view sub_key, std::u16string_view value_name) {
  Key key;
  if (registry::OpenKey(root, sub_key, registry::KEY_READ | registry::KEY_WOW64_64KEY, &key) !=
      registry::ERROR_SUCCESS)
    return std::nullopt;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry::QueryValue(key.get(), value_name, &type, &data) != registry::ERROR_SUCCESS) return std::nullopt;
  if (type != registry::REG_QWORD || data.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // Goes from the last byte to the first because the lowest is stored first: 01 02 and six zero
  // bytes give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
  return v;
}

bool RegWriteString(HKEY root, std::u16string_view sub_key, std::u16string_view value_name,
                    std::u16string_view text) {
  Key key;
  if (!OpenForWrite(root, sub_key, &key)) return false;
  // OpenForWrite has already made sure of the key. Returning here leaves an existing default value
  // as it was instead of overwriting it with an empty text.
  if (value_name.empty() && text.empty()) return true;
  const std::u16string_view t = UpToNul(text);
  std::vector<uint8_t> bytes;
  bytes.reserve((t.size() + 1) * 2);
  for (char16_t c : t) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return registry::SetValue(key.get(), value_name, registry::REG_SZ, bytes) == registry::ERROR_SUCCESS;
}

bool RegWriteQword(HKEY root, std::u16string_view sub_key, std::u16string_view value_name, uint64_t value) {
  Key key;
  if (!OpenForWrite(root, sub_key, &key)) return false;
  uint8_t bytes[8];
  // Byte i takes the bits from 8 * i upwards, the order RegReadQword undoes: the value 1 becomes
  // 01 and seven zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return registry::SetValue(key.get(), value_name, registry::REG_QWORD, bytes) == registry::ERROR_SUCCESS;
}

bool RegDeleteTree(HKEY root, std::u16string_view sub_key) {
  // One transaction removes the key and everything below it, so a failure leaves the tree whole.
  const Status st = registry::DeleteTree(root, sub_key);
  return st == registry::ERROR_SUCCESS || st == registry::ERROR_FILE_NOT_FOUND;
}

bool RegisterUrlProtocol(std::u16string_view scheme, std::u16string_view description,
                         std::u16string_view program_path) {
  const std::u16string key(scheme);
  const std::u16string shell = key + u"\\shell";
  const std::u16string open = shell + u"\\open";
  // For C:\A B\c.exe this gives "C:\A B\c.exe" "%1". The first pair of quotes keeps a path with
  // blanks in one piece, and Windows puts the URL in place of %1.
  const std::u16string command = std::u16string(u"\"") + std::u16string(program_path) + u"\" \"%1\"";
  bool ok = true;
  // The &= operator evaluates its right side even when ok is already false, so a failed write does
  // not skip the later ones as && would.
  ok &= RegWriteString(HKEY_CLASSES_ROOT, key, u"", description);
  // Windows recognises a URL scheme by the presence of this value, whatever its content.
  ok &= RegWriteString(HKEY_CLASSES_ROOT, key, u"URL Protocol", program_path);
  // Icon indexes start at 0, so ",1" selects the program's second icon.
  ok &= RegWriteString(HKEY_CLASSES_ROOT, key + u"\\DefaultIcon", u"", std::u16string(program_path) + u",1");
  ok &= RegWriteString(HKEY_CLASSES_ROOT, shell, u"", u"");
  ok &= RegWriteString(HKEY_CLASSES_ROOT, open, u"", u"");
  ok &= RegWriteString(HKEY_CLASSES_ROOT, open + u"\\command", u"", command);
  return ok;
}

bool WriteUninstallEntry(std::u16string_view product, std::u16string_view icon,
                         std::u16string_view display_name, std::u16string_view version,
                         std::u16string_view publisher, std::u16string_view uninstall_command) {
  const std::u16string key = Join(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", product);
  std::u16string command(uninstall_command);
  // A command that is already quoted may carry arguments and is kept as it is. An empty one stays
  // empty instead of becoming a pair of quotes.
  if (!command.empty() && command.front() != u'"') command = u"\"" + command + u"\"";
  bool ok = true;
  ok &= RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayIcon", icon);
  ok &= RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayName", display_name);
  ok &= RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayVersion", version);
  ok &= RegWriteString(HKEY_LOCAL_MACHINE, key, u"Publisher", publisher);
  ok &= RegWriteString(HKEY_LOCAL_MACHINE, key, u"UninstallString", command);
  return ok;
}

// The product key is looked up once, here: a flag built before PathsConfig::Init keeps the default
// key for its whole life.
MarkFlag::MarkFlag(std::u16string value_name) : MarkFlag(std::move(value_name), ProductKey()) {}

MarkFlag::MarkFlag(std::u16string value_name, std::u16string_view product_key)
    : value_name_(std::move(value_name)), key_(Join(product_key, u"Mark")) {}

bool MarkFlag::IsSet() const {
  auto v = RegReadQword(HKEY_CURRENT_USER, key_, value_name_);
  return v && *v != 0;
}

bool MarkFlag::Set() const { return RegWriteQword(HKEY_CURRENT_USER, key_, value_name_, 1); }

DurationRecord::DurationRecord(std::u16string value_name) : DurationRecord(std::move(value_name), ProductKey()) {}

// The test must read the member value_name_, since the parameter has been moved from by then. This
// works because value_name_ is declared before key_ and is therefore initialised first; swapping
// the two declarations would break it.
DurationRecord::DurationRecord(std::u16string value_name, std::u16string_view product_key)
    : value_name_(std::move(value_name)),
      key_(value_name_.empty() ? std::u16string() : Join(product_key, u"Duration")) {}

uint64_t DurationRecord::Get() const {
  // With a key, the number given to set_value is ignored and the registry alone answers.
  if (key_.empty()) return value_;
  return RegReadQword(HKEY_CURRENT_USER, key_, value_name_).value_or(0);
}

}  // namespace utils
