// kreg: reads and changes the registry of the system root ($KESTRIO_SYSROOT), in the manner of
// reg.exe. Exit codes: 0 done, 1 failed (or cancelled), 2 invalid syntax.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace {

using registry::Key;
using registry::Status;

// Runs one registry command per process: main picks query, add, delete or export from the first
// word, and that handler returns the exit code. The handlers share one path: ParseArgs sorts the
// words into an Args, ParseKeyName splits the key name into hive and sub path, and the registry
// library does the work on an opened Key. Mistakes in the command line go through Syntax, library
// errors through Failed, and a declined question through Cancelled. Value data travels as raw
// little-endian bytes: EncodeData builds them from text for add, while ShowData and ExportValue
// turn them back into text. Query and export walk sub keys by recursion, parent before children.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kSyntax = 2;

// A raw string literal, so the backslashes and quotes below reach the terminal as typed; \0 here
// is two characters, not a NUL.
const char* kUsage = R"(kreg: the registry of the system root ($KESTRIO_SYSROOT)

  kreg query  KeyName [/v ValueName | /ve] [/s]
  kreg add    KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]
  kreg delete KeyName [/v ValueName | /ve | /va] [/f]
  kreg export KeyName [FileName | -] [/y]

  KeyName    HKLM|HKCU|HKCR (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT)\SubKey
  /v, /ve    a value by name; the default value
  /va        delete every value of the key (its sub keys stay)
  /s         query: the key and all its sub keys; add: the REG_MULTI_SZ separator (default \0)
  /t         REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY,
             REG_NONE
  /d         the data: text; a decimal or 0x number; hexadecimal bytes for REG_BINARY, REG_NONE
  /f, /y     no question before overwriting or deleting
  export     writes the regedit format ("Windows Registry Editor Version 5.00"): to a file in
             UTF-16LE with a byte-order mark and CRLF, or to standard output in UTF-8 ("-" or
             no file name)

Exit codes: 0 the operation completed, 1 it failed or was cancelled, 2 invalid syntax.
Options may start with / or -.
)";

// Returns the exit code as well as printing, so that a handler can leave with "return
// Syntax(...)".
int Syntax(const std::string& why) {
  std::cerr << "ERROR: Invalid syntax. " << why << "\nType \"kreg /?\" for usage.\n";
  return kSyntax;
}

// Prints the reason for a failed library call and returns exit code 1. Query also calls it with
// ERROR_FILE_NOT_FOUND when its walk succeeded but no value matched, so that code has a wording
// that fits both a key and a value.
int Failed(Status st) {
  std::cerr << "ERROR: ";
  if (st == registry::ERROR_FILE_NOT_FOUND)
    std::cerr << "The system was unable to find the specified registry key or value.";
  else
    std::cerr << registry::ErrorText(st);
  // The detail is read after the failing call and before any other registry work, and is added in
  // brackets when there is one.
  const std::string detail = registry::LastErrorDetail();
  if (!detail.empty()) std::cerr << " (" << detail << ")";
  std::cerr << "\n";
  return kFailed;
}

// Asks on standard output and reads one line from standard input. Just the first letter counts, so
// "y", "Yes" and "YES" agree, while an empty line or anything else declines.
bool Confirm(const std::string& question) {
  // The prompt has no newline, so it is flushed by hand to be visible before the read blocks.
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // End of input counts as No, so a script without input changes nothing unless it passes /f or
  // /y.
  if (!std::getline(std::cin, answer)) {
    std::cout << "\n";
    return false;
  }
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// A declined question shares exit code 1 with real failures; the message is what tells them apart.
int Cancelled() {
  std::cout << "The operation was cancelled by the user.\n";
  return kFailed;
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which the bytes of non-ASCII
  // UTF-8 have where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Command-line words: an argument is an option only when it is one of the command's options, so
// that host paths such as /tmp/x.reg stay positional.
struct Args {
  // Words that are not options, in the order given: the key name first, then the file name for
  // export.
  std::vector<std::string> positional;
  // A flag is stored with an empty value, so its presence is tested with Has rather than by
  // looking at the text.
  std::vector<std::pair<std::string, std::string>> options;  // name (lower case, no prefix), value
  bool Has(const std::string& n) const {
    for (const auto& o : options)
      if (o.first == n) return true;
    return false;
  }
  // Returns a pointer into options, or null when the option was not given. The pointer holds as
  // long as the Args lives and gains no further options.
  const std::string* Get(const std::string& n) const {
    for (const auto& o : options)
      if (o.first == n) return &o.second;
    return nullptr;
  }
};

// Sorts argv from index first into out. The same letter may be a flag for one command and take a
// value for another: /s is a flag for query but takes the separator for add, hence the two lists
// from the caller. On false, error holds the text for Syntax and out may be partly filled.
bool ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& flags,
               const std::vector<std::string>& with_value, Args* out, std::string* error) {
  auto in = [](const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
      if (x == s) return true;
    return false;
  };
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" is too short to be an option and stays positional, which is how export receives
    // it as the name for standard output.
    if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
      const std::string name = Lower(a.substr(1));
      if (in(flags, name) || in(with_value, name)) {
        // Names are compared without prefix and in lower case, so "/v a -V b" counts as a repeat.
        if (out->Has(name)) {
          *error = "The option " + a + " is given twice.";
          return false;
        }
        std::string value;
        if (in(with_value, name)) {
          if (i + 1 >= argc) {
            *error = "The option " + a + " needs a value.";
            return false;
          }
          // The next word is taken as it stands, even if it begins with / or -, so "/d -x" gives
          // the data "-x".
          value = argv[++i];
        }
        out->options.emplace_back(name, value);
        continue;
      }
      // An unknown word with a second slash is taken for a path: "/tmp/x.reg" passes through,
      // while "/foo" is rejected. A leading dash gets no such leeway.
      if (a[0] == '-' || a.find('/', 1) == std::string::npos) {
        *error = "Unknown option " + a + ".";
        return false;
      }
    }
    out->positional.push_back(a);
  }
  return true;
}

// A key as the library addresses it: a root hive, and the path below it without the hive name. An
// empty sub means the hive itself.
struct KeyName {
  HKEY hive{};
  std::u16string sub;
};

// Splits, for instance, HKCU\Software\X into the hive HKEY_CURRENT_USER and the path Software\X.
// out is written after both checks have passed, so a false return leaves it untouched.
bool ParseKeyName(const std::string& text, KeyName* out, std::string* error) {
  auto wide = registry::FromUtf8(text);
  if (!wide) {
    *error = "The key name is not valid UTF-8.";
    return false;
  }
  auto rooted = registry::ParseRootedPath(*wide);
  if (!rooted) {
    *error = "Invalid key name: " + text + " (it must start with HKLM, HKCU or HKCR).";
    return false;
  }
  out->hive = rooted->first;
  out->sub = rooted->second;
  return true;
}

// ---- Formatting values ------------------------------------------------------------------------

std::u16string TypeName(uint32_t t) {
  switch (t) {
    case registry::REG_NONE: return u"REG_NONE";
    case registry::REG_SZ: return u"REG_SZ";
    case registry::REG_EXPAND_SZ: return u"REG_EXPAND_SZ";
    case registry::REG_BINARY: return u"REG_BINARY";
    case registry::REG_DWORD: return u"REG_DWORD";
    case registry::REG_MULTI_SZ: return u"REG_MULTI_SZ";
    case registry::REG_QWORD: return u"REG_QWORD";
    // A type without a name is shown with its number in decimal, for example REG_UNKNOWN(8), so
    // the listing does not fail on it.
    default: return u"REG_UNKNOWN(" + registry::FromUtf8(std::to_string(t)).value_or(u"") + u")";
  }
}

// Widens byte by byte, which is right for ASCII alone; the callers pass digits and fixed text made
// by snprintf.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Reads bytes as UTF-16LE: 41 00 becomes the letter A. An odd last byte is dropped, so a caller
// that must keep each byte, such as PlainString, checks for an even size first.
std::u16string Units(const std::vector<uint8_t>& d) {
  std::u16string s(d.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(d[2 * i] | (d[2 * i + 1] << 8));
  return s;
}

// Folds the bytes from last to first: d0 07 00 00 gives 0x7d0, which is 2000. It does not check
// the length; callers make sure of 4 or 8 bytes before using the result as a number.
uint64_t LittleEndian(const std::vector<uint8_t>& d) {
  uint64_t v = 0;
  for (size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
  return v;
}

std::u16string HexBytes(const std::vector<uint8_t>& d) {
  static const char* kDigits = "0123456789ABCDEF";
  std::u16string out;
  for (uint8_t b : d) {
    out += static_cast<char16_t>(kDigits[b >> 4]);
    out += static_cast<char16_t>(kDigits[b & 15]);
  }
  return out;
}

// Data as reg.exe query shows it.
std::u16string ShowData(uint32_t type, const std::vector<uint8_t>& d) {
  char buf[32];
  switch (type) {
    case registry::REG_SZ:
    case registry::REG_EXPAND_SZ: {
      std::u16string s = Units(d);
      // Text ends at the first NUL. Without one, find returns npos and substr keeps the whole
      // string, so unterminated data is still shown.
      return s.substr(0, s.find(u'\0'));
    }
    // Joins the strings with a visible \0, which is also the default separator of add: the units a
    // NUL b NUL NUL print as a\0b. The empty string that closes the list ends the loop.
    case registry::REG_MULTI_SZ: {
      std::u16string s = Units(d), out;
      size_t pos = 0;
      bool first = true;
      while (pos < s.size()) {
        size_t end = s.find(u'\0', pos);
        // The last string may lack its NUL; it then runs to the end of the data.
        if (end == std::u16string::npos) end = s.size();
        if (end == pos) break;
        if (!first) out += u"\\0";
        out += s.substr(pos, end - pos);
        first = false;
        pos = end + 1;
      }
      return out;
    }
    case registry::REG_DWORD:
      // A number of the wrong size leaves the switch and is shown as hex bytes, so damaged data
      // stays visible and is not misread as a number.
      if (d.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(LittleEndian(d)));
      return Ascii(buf);
    case registry::REG_QWORD:
      if (d.size() != 8) break;
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(LittleEndian(d)));
      return Ascii(buf);
    default: break;
  }
  // Reached for binary data, REG_NONE, unknown types and numbers of the wrong size.
  return HexBytes(d);
}

// An empty path stands for the hive itself, so no backslash trails its name.
std::u16string FullName(HKEY hive, const std::u16string& path) {
  std::u16string s = registry::HiveName(hive);
  if (!path.empty()) s += u"\\" + path;
  return s;
}

// ---- Output ----------------------------------------------------------------------------------

void PrintUtf8(std::FILE* f, const std::u16string& s) {
  const std::string u = registry::ToUtf8(s);
  // Written by length rather than as a C string, so a NUL inside a name or value does not cut the
  // output short.
  std::fwrite(u.data(), 1, u.size(), f);
}

// ---- query -----------------------------------------------------------------------------------

Status QueryKey(HKEY hive, const std::u16string& sub, const Args& a, bool recurse, int depth, bool* any) {
  Key key;
  Status st = registry::OpenKey(hive, sub, registry::KEY_READ, &key);
  if (st != registry::ERROR_SUCCESS) return st;
  std::u16string path;
  // The path is read back from the opened key, so the heading shows the library's form of the name
  // and not the words typed.
  registry::KeyPath(key.get(), &path);
  const std::u16string full = FullName(hive, path);
  const std::string* vname = a.Get("v");
  const bool ve = a.Has("ve");

  std::u16string block;
  if (vname || ve) {
    // The default value is the one with an empty name, so /ve becomes a search for "".
    const std::u16string name = ve ? std::u16string() : registry::FromUtf8(*vname).value_or(u"");
    std::vector<registry::Value> values;
    if ((st = registry::ListValues(key.get(), &values)) != registry::ERROR_SUCCESS) return st;
    // Listed rather than queried, to show the name in its stored case.
    for (const auto& v : values) {
      if (!registry::SameName(v.name, name)) continue;
      *any = true;
      block += u"    " + (v.name.empty() ? std::u16string(u"(Default)") : v.name) + u"    " + TypeName(v.type) +
               u"    " + ShowData(v.type, v.data) + u"\n";
    }
  } else {
    std::vector<registry::Value> values;
    if ((st = registry::ListValues(key.get(), &values)) != registry::ERROR_SUCCESS) return st;
    *any = true;
    for (const auto& v : values)
      block += u"    " + (v.name.empty() ? std::u16string(u"(Default)") : v.name) + u"    " + TypeName(v.type) +
               u"    " + ShowData(v.type, v.data) + u"\n";
  }
  std::vector<std::u16string> subs;
  if ((st = registry::ListSubKeys(key.get(), &subs)) != registry::ERROR_SUCCESS) return st;
  // With /v or /ve, a key without a match prints nothing, which keeps a recursive search down to
  // its hits. Without them the heading appears even for a key with no values.
  if (!block.empty() || (!vname && !ve)) PrintUtf8(stdout, u"\n" + full + u"\n" + block);
  if (!recurse) {
    // The list of sub key names belongs to a plain, non-recursive query; with /s each one gets its
    // own heading instead.
    if (!vname && !ve) {
      if (!subs.empty()) PrintUtf8(stdout, u"\n");
      for (const auto& s : subs) PrintUtf8(stdout, full + u"\\" + s + u"\n");
    }
    return registry::ERROR_SUCCESS;
  }
  for (const auto& s : subs) {
    // At the hive root sub is empty, and joining with a backslash would give a path that starts
    // with one.
    const std::u16string child = sub.empty() ? s : sub + u"\\" + s;
    st = QueryKey(hive, child, a, true, depth + 1, any);
    // A sub key may vanish between being listed and being opened; that is passed over, while other
    // errors end the walk.
    if (st != registry::ERROR_SUCCESS && st != registry::ERROR_FILE_NOT_FOUND) return st;
  }
  return registry::ERROR_SUCCESS;
}

int Query(int argc, char** argv) {
  Args a;
  std::string err;
  if (!ParseArgs(argc, argv, 2, {"ve", "s"}, {"v"}, &a, &err)) return Syntax(err);
  if (a.positional.size() != 1) return Syntax("query takes one key name.");
  if (a.Has("v") && a.Has("ve")) return Syntax("/v and /ve exclude each other.");
  KeyName k;
  if (!ParseKeyName(a.positional[0], &k, &err)) return Syntax(err);
  bool any = false;
  Status st = QueryKey(k.hive, k.sub, a, a.Has("s"), 0, &any);
  if (st != registry::ERROR_SUCCESS) return Failed(st);
  // A missing key fails above through its status; this covers a key that exists without the value
  // asked for.
  if (!any) return Failed(registry::ERROR_FILE_NOT_FOUND);
  std::fflush(stdout);
  return kOk;
}

// ---- add -------------------------------------------------------------------------------------

bool ParseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) {
    *out = 0;
    return true;
  }
  // Needs a digit after the prefix: a bare "0x" counts as decimal and then fails on the x.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  if (digits.empty()) return false;
  // Checked by hand because strtoull also accepts blanks and signs, and would turn "-1" into a
  // huge positive number.
  for (char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old ERANGE
  // must be removed first.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  // For a REG_DWORD max is 4294967295, so 4294967296 is refused here although strtoull can hold
  // it.
  if (errno == ERANGE || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The inverse of Units: low byte first, so the letter A becomes 41 00.
void PutUnits(const std::u16string& s, std::vector<uint8_t>* out) {
  for (char16_t c : s) {
    out->push_back(static_cast<uint8_t>(c & 0xFF));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
}

// Turns the text of /d into the bytes to store. Empty text is valid for each type: one NUL for the
// string types, zero for numbers and no bytes for binary. On false, out may hold part of the data
// and must not be stored.
bool EncodeData(uint32_t type, const std::string& text, const std::string& separator,
                std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  switch (type) {
    case registry::REG_SZ:
    case registry::REG_EXPAND_SZ: {
      auto w = registry::FromUtf8(text);
      if (!w) {
        *error = "The data is not valid UTF-8.";
        return false;
      }
      // The terminating NUL is part of the stored data: "A" becomes 41 00 00 00.
      PutUnits(*w + u'\0', out);
      return true;
    }
    case registry::REG_MULTI_SZ: {
      // find with an empty separator matches at pos without moving on, so the loop below would not
      // advance.
      if (separator.empty()) {
        *error = "The separator is empty.";
        return false;
      }
      std::u16string all;
      size_t pos = 0;
      // Using <= lets a separator at the very end produce one more, empty piece, which is then
      // rejected. With the default separator, a\0b gives two strings and a\0 is an error.
      while (!text.empty() && pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        auto w = registry::FromUtf8(text.substr(pos, end - pos));
        if (!w) {
          *error = "The data is not valid UTF-8.";
          return false;
        }
        // An empty string inside the list would read as its end and hide the strings after it.
        if (w->empty()) {
          *error = "REG_MULTI_SZ cannot hold an empty string.";
          return false;
        }
        all += *w + u'\0';
        pos = end + separator.size();
      }
      // A second NUL closes the list: a\0b is stored as a NUL b NUL NUL, 10 bytes in all.
      all += u'\0';
      PutUnits(all, out);
      return true;
    }
    case registry::REG_DWORD:
    case registry::REG_QWORD: {
      const bool q = type == registry::REG_QWORD;
      uint64_t v = 0;
      if (!ParseNumber(text, q ? UINT64_MAX : UINT32_MAX, &v)) {
        *error = std::string("The data is not a valid ") + (q ? "REG_QWORD" : "REG_DWORD") +
                 " number (decimal or 0x hexadecimal).";
        return false;
      }
      // Lowest byte first: 2000 is 0x7d0 and becomes d0 07 00 00 as a REG_DWORD.
      for (int i = 0; i < (q ? 8 : 4); ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    // REG_BINARY and REG_NONE, the types ParseType can still deliver here. The text is pairs of
    // digits without blanks: "0aFF" gives the bytes 0A and FF.
    default: {
      if (text.size() % 2 != 0) {
        *error = "Binary data needs an even number of hexadecimal digits.";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        // Both digits are checked before stoul, which would accept a blank or sign in front and
        // throws when it finds no number.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          *error = "Binary data must be hexadecimal digits.";
          return false;
        }
        out->push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      }
      return true;
    }
  }
}

// Matches without regard to case and leaves t alone on failure, so the caller's default of REG_SZ
// is replaced just by a known type.
bool ParseType(const std::string& s, uint32_t* t) {
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"reg_sz", registry::REG_SZ},         {"reg_expand_sz", registry::REG_EXPAND_SZ},
      {"reg_multi_sz", registry::REG_MULTI_SZ}, {"reg_dword", registry::REG_DWORD},
      {"reg_qword", registry::REG_QWORD},   {"reg_binary", registry::REG_BINARY},
      {"reg_none", registry::REG_NONE},
  };
  for (const auto& [name, v] : kTypes)
    if (Lower(s) == name) {
      *t = v;
      return true;
    }
  return false;
}

// Creates a key and, with /v or /ve, sets one value in it. Names and data are checked and encoded
// before the registry is touched, so a syntax error leaves it unchanged.
int Add(int argc, char** argv) {
  Args a;
  std::string err;
  if (!ParseArgs(argc, argv, 2, {"ve", "f"}, {"v", "t", "s", "d"}, &a, &err)) return Syntax(err);
  if (a.positional.size() != 1) return Syntax("add takes one key name.");
  if (a.Has("v") && a.Has("ve")) return Syntax("/v and /ve exclude each other.");
  KeyName k;
  if (!ParseKeyName(a.positional[0], &k, &err)) return Syntax(err);
  uint32_t type = registry::REG_SZ;
  if (const auto* t = a.Get("t"); t && !ParseType(*t, &type)) return Syntax("Unknown type " + *t + ".");
  const std::string* sep = a.Get("s");
  if (sep && type != registry::REG_MULTI_SZ) return Syntax("/s is for REG_MULTI_SZ only.");
  const bool has_value = a.Has("v") || a.Has("ve");
  if (!has_value && (a.Has("t") || a.Has("d"))) return Syntax("/t and /d need /v or /ve.");
  std::vector<uint8_t> data;
  const std::string* d = a.Get("d");
  // The default separator is the two characters backslash and 0, as typed in a shell, not a NUL.
  if (has_value && !EncodeData(type, d ? *d : std::string(), sep ? *sep : std::string("\\0"), &data, &err))
    return Syntax(err);
  std::u16string name;
  if (const auto* v = a.Get("v")) {
    auto w = registry::FromUtf8(*v);
    if (!w) return Syntax("The value name is not valid UTF-8.");
    name = *w;
  }

  Key key;
  Status st = registry::CreateKey(k.hive, k.sub, registry::KEY_READ | registry::KEY_WRITE, &key);
  if (st != registry::ERROR_SUCCESS) return Failed(st);
  if (has_value) {
    if (!a.Has("f")) {
      // Null outputs make this a test for existence. The question arises just when the value is
      // already there, so declining does not leave a newly created key behind.
      st = registry::QueryValue(key.get(), name, nullptr, nullptr, nullptr);
      if (st == registry::ERROR_SUCCESS &&
          !Confirm("Value " + (name.empty() ? std::string("(Default)") : registry::ToUtf8(name)) +
                   " exists, overwrite"))
        return Cancelled();
    }
    st = registry::SetValue(key.get(), name, type, data);
    if (st != registry::ERROR_SUCCESS) return Failed(st);
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

// ---- delete ----------------------------------------------------------------------------------

int Delete(int argc, char** argv) {
  Args a;
  std::string err;
  if (!ParseArgs(argc, argv, 2, {"ve", "va", "f"}, {"v"}, &a, &err)) return Syntax(err);
  if (a.positional.size() != 1) return Syntax("delete takes one key name.");
  if (static_cast<int>(a.Has("v")) + static_cast<int>(a.Has("ve")) + static_cast<int>(a.Has("va")) > 1)
    return Syntax("/v, /ve and /va exclude each other.");
  KeyName k;
  if (!ParseKeyName(a.positional[0], &k, &err)) return Syntax(err);
  const bool force = a.Has("f");

  if (!a.Has("v") && !a.Has("ve") && !a.Has("va")) {
    if (!force && !Confirm("Permanently delete the registry key " + a.positional[0])) return Cancelled();
    Status st = registry::DeleteTree(k.hive, k.sub);
    if (st != registry::ERROR_SUCCESS) return Failed(st);
    std::cout << "The operation completed successfully.\n";
    return kOk;
  }
  Key key;
  Status st = registry::OpenKey(k.hive, k.sub, registry::KEY_READ | registry::KEY_WRITE, &key);
  if (st != registry::ERROR_SUCCESS) return Failed(st);
  std::vector<std::u16string> names;
  if (a.Has("va")) {
    std::vector<registry::Value> values;
    if ((st = registry::ListValues(key.get(), &values)) != registry::ERROR_SUCCESS) return Failed(st);
    // Names are gathered before anything is deleted, so the deletions cannot disturb the listing.
    // A value added while the question waits is not in the list and stays.
    for (auto& v : values) names.push_back(std::move(v.name));
    if (!force && !Confirm("Delete all values under the registry key " + a.positional[0])) return Cancelled();
  } else {
    std::u16string name;
    if (const auto* v = a.Get("v")) {
      auto w = registry::FromUtf8(*v);
      if (!w) return Syntax("The value name is not valid UTF-8.");
      name = *w;
    }
    names.push_back(name);
    if (!force && !Confirm("Delete the registry value " + (name.empty() ? std::string("(Default)") : *a.Get("v"))))
      return Cancelled();
  }
  // Stops at the first failure; values deleted before it are not put back.
  for (const auto& n : names) {
    st = registry::DeleteValue(key.get(), n);
    if (st != registry::ERROR_SUCCESS) return Failed(st);
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

// ---- export ----------------------------------------------------------------------------------

std::u16string Escape(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out;
}

// A REG_SZ exported as "text" imports back to the same bytes only when it is whole UTF-16 with
// exactly one NUL at the end and nothing that would break the line.
bool PlainString(const std::vector<uint8_t>& d) {
  // Also protects s.back() below, which needs at least one unit.
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  const std::u16string s = Units(d);
  if (s.back() != u'\0') return false;
  // The final NUL is left out of the loop, so a NUL met here is an inner one and fails as a
  // control character.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      // A high surrogate needs a low one right after it and before the final NUL. For the units
      // high, low, NUL the size is 3 and i + 2 is 2, which passes; high, NUL fails.
      if (i + 2 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] >= 0xE000) return false;
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
  }
  return true;
}

// "hex(b):d0,07,00,..." wrapped as regedit does: lines of at most 80 characters, continued with a
// backslash and two blanks.
std::u16string HexLine(std::u16string line, const std::vector<uint8_t>& d, const char16_t* eol) {
  static const char* kDigits = "0123456789abcdef";
  // Counting starts after the name and the hex prefix, so the first line holds fewer bytes than
  // the rest.
  size_t col = line.size();
  for (size_t i = 0; i < d.size(); ++i) {
    line += static_cast<char16_t>(kDigits[d[i] >> 4]);
    line += static_cast<char16_t>(kDigits[d[i] & 15]);
    col += 2;
    if (i + 1 < d.size()) {
      line += u',';
      ++col;
      // At column 76 one more byte and its comma reach 79, and the backslash makes 80. A
      // continuation line starts at 2 and takes 3 columns per byte, so it breaks after 25 bytes at
      // column 77. The last byte has no comma and so does not start an empty line.
      if (col > 76) {
        line += u'\\';
        line += eol;
        line += u"  ";
        col = 2;
      }
    }
  }
  return line;
}

// Writes one value as name=data. The readable forms are used when they can restore the same bytes;
// otherwise the data goes out as hex with its type number, so an odd-sized REG_DWORD or an
// unterminated REG_SZ survives the export.
std::u16string ExportValue(const registry::Value& v, const char16_t* eol) {
  std::u16string line = v.name.empty() ? std::u16string(u"@=") : u"\"" + Escape(v.name) + u"\"=";
  char buf[16];
  switch (v.type) {
    case registry::REG_SZ:
      if (PlainString(v.data)) {
        const std::u16string s = Units(v.data);
        // The final NUL is cut off, because an import adds it again to quoted text.
        return line + u"\"" + Escape(s.substr(0, s.size() - 1)) + u"\"";
      }
      return HexLine(line + u"hex(1):", v.data, eol);
    case registry::REG_DWORD:
      if (v.data.size() == 4) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(LittleEndian(v.data)));
        return line + u"dword:" + Ascii(buf);
      }
      return HexLine(line + u"hex(4):", v.data, eol);
    case registry::REG_BINARY: return HexLine(line + u"hex:", v.data, eol);
    default:
      // The type number is in hexadecimal, so REG_QWORD, type 11, gives hex(b). The longest case,
      // hex(ffffffff):, takes 14 characters and fits the buffer.
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      return HexLine(line + Ascii(buf), v.data, eol);
  }
}

// Appends the key's section to out, then those of its sub keys. The caller sees
// ERROR_FILE_NOT_FOUND for the key it named, while the recursion below passes over the same status
// for sub keys.
Status ExportKey(HKEY hive, const std::u16string& sub, const char16_t* eol, std::u16string* out) {
  Key key;
  Status st = registry::OpenKey(hive, sub, registry::KEY_READ, &key);
  if (st != registry::ERROR_SUCCESS) return st;
  std::u16string path;
  registry::KeyPath(key.get(), &path);
  std::vector<registry::Value> values;
  if ((st = registry::ListValues(key.get(), &values)) != registry::ERROR_SUCCESS) return st;
  *out += u"[" + FullName(hive, path) + u"]" + eol;
  for (const auto& v : values) *out += ExportValue(v, eol) + eol;
  *out += eol;
  std::vector<std::u16string> subs;
  if ((st = registry::ListSubKeys(key.get(), &subs)) != registry::ERROR_SUCCESS) return st;
  // Lets go of this key before going down, so a deep tree does not keep one key open per level.
  key.reset();
  for (const auto& s : subs) {
    st = ExportKey(hive, sub.empty() ? s : sub + u"\\" + s, eol, out);
    // A sub key that another writer removed meanwhile is left out.
    if (st != registry::ERROR_SUCCESS && st != registry::ERROR_FILE_NOT_FOUND) return st;
  }
  return registry::ERROR_SUCCESS;
}

int Export(int argc, char** argv) {
  Args a;
  std::string err;
  if (!ParseArgs(argc, argv, 2, {"y"}, {}, &a, &err)) return Syntax(err);
  if (a.positional.empty() || a.positional.size() > 2) return Syntax("export takes a key name and, optionally, a file name.");
  KeyName k;
  if (!ParseKeyName(a.positional[0], &k, &err)) return Syntax(err);
  const bool to_stdout = a.positional.size() == 1 || a.positional[1] == "-";
  const char16_t* eol = to_stdout ? u"\n" : u"\r\n";
  std::u16string text = std::u16string(u"Windows Registry Editor Version 5.00") + eol + eol;
  Status st = ExportKey(k.hive, k.sub, eol, &text);
  if (st != registry::ERROR_SUCCESS) return Failed(st);
  if (to_stdout) {
    PrintUtf8(stdout, text);
    std::fflush(stdout);
    return std::ferror(stdout) ? kFailed : kOk;
  }
  const std::string& file = a.positional[1];
  if (!a.Has("y") && ::access(file.c_str(), F_OK) == 0 && !Confirm("File " + file + " already exists. Overwrite"))
    return Cancelled();
  // Written next to the target and renamed over it, so a failed export leaves no half file.
  const std::string tmp = file + ".kreg-" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
      const int e = errno;
      ::unlink(tmp.c_str());
      std::cerr << "ERROR: cannot write " << file << ": " << std::strerror(e) << "\n";
      return kFailed;
    }
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    std::cerr << "ERROR: cannot write " << file << ": " << std::strerror(e) << "\n";
    return kFailed;
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Syntax("No operation given.");
  const std::string op = Lower(argv[1]);
  if (op == "/?" || op == "-?" || op == "-h" || op == "--help" || op == "help") {
    std::cout << kUsage;
    return kOk;
  }
  // Looked for before the command runs, so asking for help changes nothing even when the rest of
  // the line is a valid delete.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "/?") == 0 || std::strcmp(argv[i], "-?") == 0) {
      std::cout << kUsage;
      return kOk;
    }
  }
  if (op == "query") return Query(argc, argv);
  if (op == "add") return Add(argc, argv);
  if (op == "delete") return Delete(argc, argv);
  if (op == "export") return Export(argc, argv);
  return Syntax("Unknown operation " + std::string(argv[1]) + ".");
}
