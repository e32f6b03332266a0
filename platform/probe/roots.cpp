/*
 * Reads and parses small host text files and decides which directories serve as the sys, proc, dev
 * and etc trees. The readers and number parsers report failure as nullopt, and the parsers trim
 * their input first. Roots set through SetHostRoots win; otherwise CurrentRoots builds them from
 * the machine description on each call. A mutex guards that one shared setting.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace probe {

namespace detail {

std::optional<std::string> ReadSmallFile(const fs::path& p, size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  // Longer files are cut at max without an error: with max 5000 the reads ask for 4096 and then
  // 904 bytes.
  while (out.size() < max) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, max - out.size())));
    if (in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  // Reaching the end of the file sets eof and fail, not bad, so a short file still returns its
  // text.
  if (in.bad()) return std::nullopt;
  return out;
}

std::optional<std::string> ReadLine(const fs::path& p) {
  auto s = ReadSmallFile(p, 64 * 1024);
  if (!s) return std::nullopt;
  auto nl = s->find('\n');
  if (nl != std::string::npos) s->resize(nl);
  return Trim(*s);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  std::string t = Trim(s);
  // strtoull would accept "-1" and wrap it to a huge value, so the first character must be a
  // digit.
  if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<int64_t> ParseI64(std::string_view s) {
  std::string t = Trim(s);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || end == t.c_str()) return std::nullopt;
  return static_cast<int64_t>(v);
}

fs::path RootRelative(const std::string& p) {
  fs::path path(p);
  if (path.is_relative()) path = sysroot::Root() / path;
  return path.lexically_normal();
}

}  // namespace detail

namespace {
std::mutex g_roots_mu;
std::optional<HostRoots> g_roots;  // guarded by g_roots_mu
}  // namespace

void SetHostRoots(std::optional<HostRoots> roots) {
  std::lock_guard<std::mutex> lk(g_roots_mu);
  g_roots = std::move(roots);
}

HostRoots CurrentRoots() {
  {
    std::lock_guard<std::mutex> lk(g_roots_mu);
    // The override is taken whole; nothing from machine.json is merged into it.
    if (g_roots) return *g_roots;
  }
  HostRoots r;
  const nlohmann::json m = sysroot::Machine();
  auto it = m.find("host_roots");
  if (it != m.end() && it->is_object()) {
    auto take = [&](const char* key, fs::path* out) {
      auto v = it->find(key);
      // A key that is missing, not a string or empty leaves the default from HostRoots in place.
      if (v != it->end() && v->is_string() && !v->get<std::string>().empty())
        *out = detail::RootRelative(v->get<std::string>());
    };
    take("sys", &r.sys);
    take("proc", &r.proc);
    take("dev", &r.dev);
    take("etc", &r.etc);
  }
  return r;
}

}  // namespace probe
