#include "common/http/winhttp_requester.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/http/http_text.h"
#include "common/utils/text.h"
#include "platform/download/download.h"
#include "platform/sysroot/sysroot.h"

namespace {

constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidHeader = 12153;
constexpr size_t kProxyBuffer = 260;  // characters, with the terminating NUL
constexpr size_t kMaxHost = 259;
constexpr size_t kMaxPath = 1299;
constexpr size_t kFirstBuffer = 10240;
constexpr size_t kMaxReserve = 64u << 20;
// A download's server error is tried again after this, doubled for the next attempt.
constexpr auto kServerErrorBackoff = std::chrono::milliseconds(500);

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithIgnoringCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(s[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Adds a header the way the semicolon-merging flag does: a name already present gets the new
// value appended after "; ".
void AddMerged(std::vector<http::Header>* headers, std::string name, std::string value) {
  for (auto& h : *headers) {
    if (EqualsIgnoringCase(h.first, name)) {
      h.second += "; " + value;
      return;
    }
  }
  headers->emplace_back(std::move(name), std::move(value));
}

uint64_t ParseDecimal(std::u16string_view s) {
  uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') break;
    uint64_t d = static_cast<uint64_t>(c - u'0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Bad sequences become U+FFFD, as the system decoder does without strict flags, so decoding
// is never refused; an empty body gives an empty text.
std::u16string AnsiToWide(std::string_view bytes) {
  return utils::Utf8ToWide(bytes);  // the ANSI code page is UTF-8 on this platform
}

std::u16string DecodeBody(std::string_view bytes, std::u16string_view charset) {
  if (StartsWithIgnoringCase(charset, u"utf-8")) return utils::Utf8ToWide(bytes);
  return AnsiToWide(bytes);
}

}  // namespace

// Where the body goes while a send runs: response_bytes, or "<response_file>.part", which
// replaces response_file at the end. The name is fixed, so a killed run leaves at most that one
// file, which the next download of the file takes up again; it is the segmented download kit's
// part file, held under the kit's lock, so one process at a time writes it.
struct WinHttpRequester::BodySink {
  std::filesystem::path target;
  std::filesystem::path temp;
  int fd = -1;
  bool to_file = false;
  uint32_t write_error = 0;
  uint64_t received = 0;
  bool complete = false;  // the last body arrived whole

  ~BodySink() { Discard(); }

  // Removed while the lock is held, then let go.
  void Discard() {
    if (fd >= 0) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      ::close(fd);
      fd = -1;
    }
  }

  // A new answer's body starts: the file (when there is one) starts empty again.
  void Restart() {
    received = 0;
    write_error = 0;
    if (!to_file) return;
    if (fd < 0) {
      fd = download::LockPartFile(target.string());
      if (fd < 0) {
        // Another process is downloading this file: its files are not touched.
        if (errno == EWOULDBLOCK) write_error = kErrorSharingViolation;
        return;  // a file that cannot be made is skipped; the body is still read
      }
      temp = target.string() + ".part";
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_error = kErrorWriteFault;
  }

  bool Write(const char* data, size_t n) {
    if (fd < 0) return true;
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = errno == ENOSPC ? kErrorDiskFull : kErrorWriteFault;
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // The file takes the place of the target when body bytes arrived and all were written.
  void Finish(uint64_t received_count) {
    if (fd < 0) return;
    // A body cut short does not replace what the file held. Renamed while the lock is held.
    bool keep = received_count > 0 && write_error == 0 && complete;
    if (keep && ::fsync(fd) != 0) keep = false;
    std::error_code ec;
    if (keep) std::filesystem::rename(temp, target, ec);
    if (!keep || ec) std::filesystem::remove(temp, ec);
    ::close(fd);
    fd = -1;
  }
};

WinHttpRequester::WinHttpRequester(std::u16string url_, ProgressFunction progress_)
    : url(std::move(url_)), progress(std::move(progress_)) {}

WinHttpRequester::~WinHttpRequester() = default;

std::u16string WinHttpRequester::StatusCode() const { return status.empty() ? u"404" : status; }

bool WinHttpRequester::ReportProgress(uint64_t received) {
  if (!progress || content_length == 0) return false;
  progress(static_cast<double>(received) * 100.0 / static_cast<double>(content_length));
  return true;
}

bool WinHttpRequester::ReadUserProxySettings(http::UserProxySettings* out, uint32_t* error) {
  return http::ReadUserProxySettings(out, error);
}

bool WinHttpRequester::LookupAutoProxy(const std::string& url_, const std::string& auto_config_url, http::Proxy* out,
                                       uint32_t* error) {
  return http::LookupAutoProxy(url_, auto_config_url, out, error);
}

http::Result WinHttpRequester::Exchange(const http::Request& request, BodySink& sink) {
  auto on_head = [&](const http::Response& head) {
    response_header = utils::Utf8ToWide(head.raw_headers);
    std::vector<std::u16string> caps;
    if (!fixed_charset && RegexCaptures(u"charset={[A-Za-z0-9\\-_]+}", response_header, &caps) && !caps.empty())
      response_charset = caps.front();
    // The name only at the start of a line, so that another header ending in the same words
    // (X-Original-Content-Length) is not taken for it; the status line always comes first.
    if (RegexCaptures(u"\\nContent-Length: {[0-9]+}", response_header, &caps) && !caps.empty())
      content_length = ParseDecimal(caps.front());
    if (RegexCaptures(u"Set-Cookie:\\b*{.+?}\\n", response_header, &caps)) {
      std::u16string joined;
      for (const auto& c : caps) {
        if (!joined.empty()) joined += u"; ";
        joined += c;
      }
      response_cookies += joined;
      response_cookies = TrimChars(response_cookies, u" ");
      if (!response_cookies.empty() && response_cookies.back() != u';') response_cookies += u';';
    }
    status = utils::Utf8ToWide(std::to_string(head.status));
    response_bytes.clear();
    if (!sink.to_file) {
      size_t want = kFirstBuffer;
      if (content_length > want) want = static_cast<size_t>(std::min<uint64_t>(content_length, kMaxReserve));
      response_bytes.reserve(want);
    }
    sink.Restart();
    return sink.write_error == 0;
  };
  auto on_body = [&](const char* data, size_t n) {
    ReportProgress(sink.received);
    if (sink.to_file) {
      if (max_file_bytes != 0 && sink.received + n > max_file_bytes) {
        sink.write_error = kErrorBodyTooLarge;
        return false;
      }
      if (!sink.Write(data, n)) return false;
    } else {
      // A body held in memory has a cap; a larger answer is no answer this program wants.
      if (response_bytes.size() + n > kMaxBodyInMemory) {
        sink.write_error = kErrorBodyTooLarge;
        return false;
      }
      response_bytes.append(data, n);
    }
    sink.received += n;
    return true;
  };
  http::Result r = http::Perform(request, on_body, on_head);
  sink.complete = r.head_received && r.error == 0;
  if (r.head_received) {
    ReportProgress(sink.received);
    received_count = sink.received;
  }
  return r;
}

bool WinHttpRequester::Send(bool keep_raw_bytes, std::u16string_view verb) {
  if (url.empty()) {
    last_error = kErrorEmptyUrl;
    return false;
  }
  std::string method;
  if (verb == u"get" || verb == u"GET") method = "GET";
  else if (verb == u"post" || verb == u"POST") method = "POST";
  else {
    last_error = kErrorBadVerb;
    return false;
  }
  session_open = true;

  const std::string url8 = utils::WideToUtf8(url);
  http::Url parts;
  if (!http::SplitUrl(url8, &parts)) return false;
  if (utils::Utf8ToWide(parts.host).size() > kMaxHost || utils::Utf8ToWide(parts.path_query).size() > kMaxPath)
    return false;
  host = utils::Utf8ToWide(parts.host);

  http::Request request;
  request.method = method;
  request.url = url8;
  request.user_agent = utils::WideToUtf8(user_agent);
  request.body = request_body;
  request.timeouts = http::Timeouts{timeouts.resolve, timeouts.connect, timeouts.send, timeouts.receive};

  BodySink sink;
  if (!response_file.empty()) {
    sink.to_file = true;
    sink.target = sysroot::ToNative(response_file);
  }
  const std::u16string preset_charset = response_charset;
  // The proxy set on the request stays for the later attempts, as a request option does.
  std::optional<http::Proxy> request_proxy;
  bool done = false;

  for (int attempt = 0; attempt < 3 && !done; ++attempt) {
    // Every attempt starts clean: no error, no answer, and its own header set.
    last_error = 0;
    status.clear();
    response_header.clear();
    response_cookies.clear();
    response_text.clear();
    response_bytes.clear();
    received_count = 0;
    content_length = 0;
    if (!fixed_charset) response_charset = preset_charset;

    std::vector<http::Header> headers;
    if (!request_headers.empty()) {
      std::string block = utils::WideToUtf8(request_headers);
      size_t pos = 0;
      while (pos < block.size()) {
        size_t eol = block.find('\n', pos);
        if (eol == std::string::npos) eol = block.size();
        std::string_view line = TrimBlanks(std::string_view(block).substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty()) continue;
        size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(0, colon));
        if (name.empty()) {
          last_error = kErrorInvalidHeader;
          continue;
        }
        AddMerged(&headers, std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
      }
    }
    if (!request_cookies.empty()) AddMerged(&headers, "Cookie", utils::WideToUtf8(request_cookies));
    request.headers = headers;

    if (!proxy.empty()) {
      if (proxy.size() >= kProxyBuffer) {
        last_error = http::kErrorInvalidParameter;  // never cut into a different proxy
      } else {
        http::Proxy p;
        p.list = utils::WideToUtf8(proxy);
        if (!proxy_user_name.empty()) {
          p.user = utils::WideToUtf8(proxy_user_name);
          if (!proxy_password.empty()) p.password = utils::WideToUtf8(proxy_password);
        }
        request_proxy = p;
      }
    }
    request.proxy = request_proxy;

    http::Result r = Exchange(request, sink);
    if (r.error != 0 && r.stage == http::Stage::Send) {
      // The head did not go out (no connection, no TLS session, or the write failed). Like the
      // system client, that failure is not recorded: the last error keeps what came before
      // (0 when nothing did). The user's proxy settings get their turn.
      http::UserProxySettings user;
      uint32_t err = 0;
      if (!ReadUserProxySettings(&user, &err)) {
        last_error = err;
        continue;
      }
      if (!user.auto_config_url.empty()) {
        http::Proxy found;
        if (!LookupAutoProxy(url8, user.auto_config_url, &found, &err)) {
          last_error = err;
          continue;
        }
        if (found.list.size() >= kProxyBuffer || found.bypass.size() >= kProxyBuffer) {
          last_error = http::kErrorInvalidParameter;
          continue;
        }
        request_proxy = found;
        request.proxy = request_proxy;
        r = Exchange(request, sink);
        if (r.error != 0 && r.stage == http::Stage::Send) continue;  // not recorded either
      } else {
        if (!user.proxy.empty()) {
          if (user.proxy.size() >= kProxyBuffer || user.bypass.size() >= kProxyBuffer) {
            last_error = http::kErrorInvalidParameter;
          } else {
            request_proxy = http::Proxy{user.proxy, user.bypass, "", ""};
          }
        }
        continue;
      }
    }
    if (!r.head_received) {
      last_error = r.error;  // no answer came
      continue;
    }
    // A download's server error is tried again, as the segmented download's slices are, within
    // the three attempts; the last one's answer stays.
    if (sink.to_file && r.response.status >= 500 && attempt < 2) {
      std::this_thread::sleep_for(kServerErrorBackoff * (1 << attempt));
      continue;
    }
    if (r.error != 0) last_error = sink.write_error ? sink.write_error : r.error;  // the body ended early
    if (sink.write_error == kErrorBodyTooLarge) response_bytes.clear();  // no part of it is used

    if (!keep_raw_bytes && !sink.to_file) {
      response_text = DecodeBody(response_bytes, response_charset);
      if (size_t nul = response_text.find(u'\0'); nul != std::u16string::npos) response_text.resize(nul);
    }

    if (method == "GET") {
      std::vector<std::u16string> open, close;
      RegexCaptures(u"{<html>}", response_text, &open);
      RegexCaptures(u"{</html>}", response_text, &close);
      if (!open.empty() && close.empty()) {
        last_error = kErrorCutOffPage;
        continue;
      }
    }
    done = true;
  }
  sink.Finish(received_count);
  return done;
}
