/*
 * Keeps one process-wide list of byte blocks, filled by Register and searched by Find under the
 * same mutex. An entry points at the caller's bytes without copying them, so a returned span is
 * valid only while those bytes are. Find takes the first match in registration order, then lets
 * the machine settings hide it.
 */
#include "platform/resources/resources.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"

namespace resources {

struct ModuleInfo {};

namespace {

struct Entry {
  int id;
  std::string type;
  const unsigned char* data;
  size_t size;
};

// Filled during static initialisation, read afterwards; never destroyed, so lookups from
// threads that outlive static destruction stay valid.
struct Table {
  std::mutex mu;
  std::vector<Entry> entries;
};

// Built on first use, so a Register call from another file's static initialiser works in whatever
// order those run.
Table& GetTable() {
  static Table* t = new Table;
  return *t;
}

bool SameType(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool Hidden(int id) {
  auto j = sysroot::Machine();
  auto it = j.find("hidden_resources");
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_number_integer() && v.get<int64_t>() == id) return true;
    // Text must equal the plain decimal form: "103" hides 103, "0103" does not.
    if (v.is_string() && v.get<std::string>() == std::to_string(id)) return true;
  }
  return false;
}

const ModuleInfo kSelf{};

}  // namespace

Module SelfModule() { return &kSelf; }

std::optional<std::span<const uint8_t>> Find(Module module, int id, std::string_view type) {
  if (!module || type.empty()) return std::nullopt;
  Table& t = GetTable();
  std::lock_guard<std::mutex> lk(t.mu);
  for (const Entry& e : t.entries) {
    if (e.id != id || !SameType(e.type, type)) continue;
    // Hiding depends on the id alone, so no later entry could match and be visible.
    if (Hidden(id)) return std::nullopt;
    return std::span<const uint8_t>(e.data, e.size);
  }
  return std::nullopt;
}

namespace detail {

void Register(int id, const char* type, const unsigned char* begin, const unsigned char* end) {
  // The two labels enclose one block of bytes; compare them as addresses.
  const auto b = reinterpret_cast<uintptr_t>(begin);
  const auto e = reinterpret_cast<uintptr_t>(end);
  Table& t = GetTable();
  std::lock_guard<std::mutex> lk(t.mu);
  // An end at or before begin gives size 0, not a wrapped huge one. A null type is stored empty,
  // which Find refuses.
  t.entries.push_back(Entry{id, type ? type : "", begin, e > b ? e - b : 0});
}

}  // namespace detail

}  // namespace resources
