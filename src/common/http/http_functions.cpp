#include "common/http/http_functions.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "common/http/winhttp_requester.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "report/report.h"

namespace {

// CurlPost and WinHttpPost send this as a header; the downloads and the upload do not.
constexpr const char* kBusinessId = "pc_pdr";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// libcurl calls this once per received piece, so the body grows by appending. Returning anything
// but size * count makes the library abort the transfer.
size_t CurlWriteBody(char* data, size_t size, size_t count, void* user) {
  std::string& body = static_cast<HttpResult*>(user)->body;
  // The same cap as the second client's: a body held in memory that grows past it ends the
  // transfer (CURLE_WRITE_ERROR).
  if (body.size() + size * count > WinHttpRequester::kMaxBodyInMemory) return 0;
  body.append(data, size * count);
  return size * count;
}

// A download's body goes to a descriptor, up to the call's cap.
struct FdSink {
  int fd = -1;
  uint64_t max_bytes = 0;  // 0: no cap
  uint64_t written = 0;
  bool over_cap = false;
  int write_errno = 0;
};

size_t CurlWriteFd(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FdSink*>(user);
  const size_t n = size * count;
  // Stopped at the cap while the answer arrives: an answer without (or with a false) length
  // cannot fill the disk.
  if (sink->max_bytes != 0 && sink->written + n > sink->max_bytes) {
    sink->over_cap = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += n;
  return n;
}

// An answer that is not kept is still counted against its cap.
size_t CurlCountBody(char*, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FdSink*>(user);
  const size_t n = size * count;
  if (sink->max_bytes != 0 && sink->written + n > sink->max_bytes) {
    sink->over_cap = true;
    return 0;
  }
  sink->written += n;
  return n;
}

uint32_t SettingMs(const char* key, int64_t def) {
  const int64_t v = sysroot::SettingInt(key, def);
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 1, 24 * 3600 * 1000));
}

uint32_t RequestDeadlineMs() { return SettingMs("http_request_timeout_ms", 60000); }

// Called once per header line. Nothing is cleared between answers, so the lines of an interim
// answer stay in front of those of the final one.
size_t CurlWriteHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpResult*>(user)->header.append(data, size * count);
  return size * count;
}

// A fresh handle with what every transfer shares: https only, certificate checks (the library's
// defaults, stated), the CA bundle of the settings, the time bounds and the header collector.
CurlHandle NewHandle(const std::string& url, HttpResult* result, const CurlLimits& limits) {
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Addresses come from servers (icons, images, installers): no file://, dict:// or other
  // scheme may reach a local file or a chosen port, neither at first nor through a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // No transfer may hang: a server that accepts and never answers, or answers a byte now and
  // then, ends the request with CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(SettingMs("http_connect_timeout_ms", 60000)));
  const uint32_t stall_ms = SettingMs("http_stall_timeout_ms", 30000);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((stall_ms + 999) / 1000));
  if (limits.deadline_ms != 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline_ms));
  if (limits.max_bytes != 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  // Several threads run transfers; the resolver must not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_bundle = sysroot::Setting("ca_bundle");
  if (!ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CurlWriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, result);
  return h;
}

// The status is read even after a failure, because a transfer can break off after the head has
// arrived. That gives, say, http_code 200 with a non-zero error_code, which is why success needs
// both fields.
void Perform(CURL* c, HttpResult* result) {
  result->error_code = static_cast<int32_t>(curl_easy_perform(c));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  result->http_code = static_cast<int32_t>(code);
}

// The requester's status text ("404" when none came) as a number.
int32_t StatusNumber(const std::u16string& status) {
  const std::string text = utils::WideToUtf8(status);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "200" gives 200, while an empty text, "20x" or an
  // overflowing value gives 404.
  if (ec != std::errc() || end != text.data() + text.size()) return 404;
  return value;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CurlLimits CurlLimits::Image() { return CurlLimits{kMaxImageBytes, RequestDeadlineMs()}; }

CurlLimits CurlLimits::Request() { return CurlLimits{WinHttpRequester::kMaxBodyInMemory, RequestDeadlineMs()}; }

// Redirect answers count as success as well. NewHandle does not turn on following, so with libcurl
// a 302 comes back as the final status.
bool IsHttpSuccess(const HttpResult& result) { return result.http_code < 400 && result.error_code == 0; }

// Not usable for CurlUploadFile, which discards the answer's body and would fail this check even
// with status 200.
bool IsHttpPostSuccess(const HttpResult& result) { return IsHttpSuccess(result) && !result.body.empty(); }

// ---- The request monitor -----------------------------------------------------------------------

CgiRequestRecord::CgiRequestRecord(std::string url, std::string method, std::string_view body)
    : start_time_ms_(NowUnixMs()),
      started_(std::chrono::steady_clock::now()),
      url_(std::move(url)),
      method_(std::move(method)),
      body_(Cap(body)) {}

std::string CgiRequestRecord::Cap(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  size_t cut = kMaxTextBytes;
  // Step back over the continuation bytes at the cut to the sequence's first byte; drop the
  // sequence when it does not end before the cut.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  // lead - 1 is now the byte before the trailing continuation bytes. A three-byte character
  // starting at 4094 would end at 4097, past the cut at 4096, so the cut moves to 4094. One
  // starting at 4093 ends exactly at 4096 and is kept. ASCII or malformed bytes leave len at 0 and
  // the cut where it is.
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    size_t len = 0;
    if ((b & 0xE0) == 0xC0) len = 2;
    else if ((b & 0xF0) == 0xE0) len = 3;
    else if ((b & 0xF8) == 0xF0) len = 4;
    if (len > 0 && lead - 1 + len > cut) cut = lead - 1;
  }
  return std::string(text.substr(0, cut));
}

void CgiRequestRecord::Report(const HttpResult& result) const {
  const bool failed = result.http_code >= 400 || result.error_code != 0;
  // Measured on the steady clock, so a change of the system time during the call does not distort
  // the duration.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  std::map<std::string, std::string> params{
      {"cgi_request_url", url_},
      {"cgi_request_method", method_},
      {"cgi_request_comsume", std::to_string(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed))},
      {"cgi_request_result", failed ? "-1" : "0"},
  };
  // Bodies, codes and headers are attached only for a failed call; a successful one reports just
  // URL, method, duration and result.
  if (failed) {
    params["cgi_request_body"] = body_;
    params["cgi_request_http_code"] = std::to_string(result.http_code);
    params["cgi_request_error_code"] = std::to_string(result.error_code);
    params["cgi_request_response_body"] = Cap(result.body);
    params["cgi_request_response_header"] = Cap(result.header);
  }
  ReportEvent("cgi_monitor", params);
}

// ---- libcurl -----------------------------------------------------------------------------------

HttpResult CurlPost(const std::string& url, const std::string& body) {
  curl_slist* list = nullptr;
  // A header without a value keeps libcurl from sending a Content-Type of its own.
  for (const std::string& line : {std::string("Content-Type: "), "Content-Length: " + std::to_string(body.size()),
                                  std::string("Ual-Access-Businessid: ") + kBusinessId}) {
    // On failure curl_slist_append returns null and leaves the old list alive. Keeping the result
    // in next first means that list can still be freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      HttpResult out;
      out.error_code = CURLE_OUT_OF_MEMORY;
      return out;
    }
    list = next;
  }
  // libcurl does not copy a header list, so it must live until the transfer ends. The owner here
  // is destroyed only after CurlPostWithHeaders has returned.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  return CurlPostWithHeaders(url, body, headers.get());
}

HttpResult CurlPostWithHeaders(const std::string& url, const std::string& body, curl_slist* headers) {
  CgiRequestRecord record(url, "Post", body);
  HttpResult result;
  // The body's cap is CurlWriteBody's (CURLE_WRITE_ERROR); the deadline is the request's.
  CurlHandle h = NewHandle(url, &result, CurlLimits{0, RequestDeadlineMs()});
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    record.Report(result);
    return result;
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Never a null pointer, also for an empty body: libcurl would read the body from stdin.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Perform(c, &result);
  h.reset();
  record.Report(result);
  return result;
}

namespace {

HttpResult DownloadToFd(const std::string& url, int fd, const CurlLimits& limits, CgiRequestRecord& record) {
  HttpResult result;
  CurlHandle h = NewHandle(url, &result, limits);
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    record.Report(result);
    return result;
  }
  CURL* c = h.get();
  FdSink sink{fd, limits.max_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWriteFd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  Perform(c, &result);
  // A body stopped at the cap fails as one whose announced length was over it.
  if (sink.over_cap) result.error_code = CURLE_FILESIZE_EXCEEDED;
  h.reset();
  record.Report(result);
  return result;
}

}  // namespace

HttpResult CurlDownload(const std::string& url, const std::u16string& file_path, const CurlLimits& limits) {
  CgiRequestRecord record(url, "Download", "null");
  const int fd = ::open(sysroot::ToNative(file_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
  if (fd < 0) {
    // No request was made, so there is nothing to monitor.
    HttpResult result;
    result.error_code = errno;
    return result;
  }
  HttpResult result = DownloadToFd(url, fd, limits, record);
  ::close(fd);
  return result;
}

HttpResult CurlDownloadToFd(const std::string& url, int fd, const CurlLimits& limits) {
  CgiRequestRecord record(url, "Download", "null");
  return DownloadToFd(url, fd, limits, record);
}

namespace {

// The uploaded file, read from its descriptor as libcurl asks for it.
struct UploadSource {
  int fd = -1;
  curl_off_t size = 0;  // as announced in the form
  curl_off_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  const size_t want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(size * count),
                                                                 src->size - src->offset));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(src->fd, buffer, want, src->offset);
    if (n < 0 && errno == EINTR) continue;
    // A file cut short while it is sent is a failed upload, not a short part.
    if (n <= 0) return CURL_READFUNC_ABORT;
    src->offset += n;
    return static_cast<size_t>(n);
  }
}

int SeekUpload(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<UploadSource*>(user)->offset = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

HttpResult CurlUploadFile(const std::string& url, const std::u16string& file_path) {
  HttpResult result;
  // The archive is streamed from this descriptor: it may be hundreds of megabytes. A file that
  // cannot be opened (or is not a regular file) is sent as an empty part.
  UploadSource source;
  uint64_t size = 0;
  source.fd = ::open(sysroot::ToNative(file_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (source.fd >= 0) {
    struct stat st{};
    if (::fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
      source.size = static_cast<curl_off_t>(size);
    } else {
      ::close(source.fd);
      source.fd = -1;
    }
  }
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{source.fd};
  // The answer's body is not kept, but counted against the cap of an answer held in memory.
  CurlHandle h = NewHandle(url, &result, CurlLimits{WinHttpRequester::kMaxBodyInMemory, 0});
  // The monitor event describes the file instead of carrying it: an archive of logs is megabytes
  // of the user's data that has no place in a report event.
  const size_t cut = file_path.find_last_of(u"\\/");
  const std::string file_name = utils::WideToUtf8(cut == std::u16string::npos ? file_path : file_path.substr(cut + 1));
  CgiRequestRecord record(url, "Post", "file:" + file_name + ";size:" + std::to_string(size));
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    record.Report(result);
    return result;
  }
  CURL* c = h.get();
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(c));
  bool built = form != nullptr;
  auto add_field = [&](const char* name, const char* value) {
    curl_mimepart* part = built ? curl_mime_addpart(form.get()) : nullptr;
    built = part && curl_mime_name(part, name) == CURLE_OK && curl_mime_data(part, value, CURL_ZERO_TERMINATED) == CURLE_OK;
  };
  add_field("cache-control:", "no-cache");
  add_field("content-type:", "multipart/form-data");
  if (built) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    built = part && curl_mime_name(part, "file") == CURLE_OK && curl_mime_filename(part, "data") == CURLE_OK &&
            curl_mime_type(part, "application/octet-stream") == CURLE_OK &&
            (source.fd >= 0 ? curl_mime_data_cb(part, static_cast<curl_off_t>(size), ReadUpload, SeekUpload, nullptr,
                                                &source) == CURLE_OK
                            : curl_mime_data(part, "", 0) == CURLE_OK);
  }
  if (!built) {
    result.error_code = CURLE_OUT_OF_MEMORY;
    h.reset();
    record.Report(result);
    return result;
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  FdSink answer{-1, WinHttpRequester::kMaxBodyInMemory};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlCountBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  Perform(c, &result);
  if (answer.over_cap) result.error_code = CURLE_FILESIZE_EXCEEDED;
  h.reset();
  form.reset();
  record.Report(result);
  return result;
}

// ---- The WinHTTP requester ---------------------------------------------------------------------

HttpResult WinHttpDownload(const std::string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress, const std::optional<HttpTimeouts>& timeouts,
                           uint64_t max_bytes) {
  return WinHttpDownload(utils::Utf8ToWide(url), file_path, progress, timeouts, max_bytes);
}

HttpResult WinHttpDownload(const std::u16string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress, const std::optional<HttpTimeouts>& timeouts,
                           uint64_t max_bytes) {
  CgiRequestRecord record(utils::WideToUtf8(url), "Download", "null");
  HttpResult result;
  {
    WinHttpRequester requester(url, progress);
    if (timeouts) {
      requester.timeouts = WinHttpRequester::Timeouts{timeouts->resolve, timeouts->connect, timeouts->send,
                                                      timeouts->receive};
    }
    // Streamed into the file, which is replaced only when bytes arrived.
    requester.response_file = file_path;
    requester.max_file_bytes = max_bytes;
    requester.Send(true, u"GET");
    result.header = utils::WideToUtf8(requester.response_header);
    result.http_code = StatusNumber(requester.StatusCode());
    result.error_code = static_cast<int32_t>(requester.last_error);
  }
  record.Report(result);
  return result;
}

HttpResult WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type) {
  CgiRequestRecord record(url, "Post", body);
  HttpResult result;
  {
    WinHttpRequester requester(utils::Utf8ToWide(url), nullptr);
    // The body is sent as the bytes given, and Content-Length counts those bytes, not characters.
    // Every header line, including the last, ends in CR LF.
    requester.request_body = body;
    // The requester writes the body after the head, so the length must be announced here.
    requester.request_headers = u"Content-Length: " + utils::Utf8ToWide(std::to_string(body.size())) +
                                u"\r\nContent-Type: " + utils::Utf8ToWide(content_type) +
                                u"\r\nUal-Access-Businessid: " + utils::Utf8ToWide(kBusinessId) + u"\r\n";
    requester.Send(false, u"POST");
    // Without a status this becomes 404, so a request that got no answer fails IsHttpSuccess by
    // its status alone.
    result.http_code = StatusNumber(requester.StatusCode());
    result.body = utils::WideToUtf8(requester.response_text);
    result.header = utils::WideToUtf8(requester.response_header);
    result.error_code = static_cast<int32_t>(requester.last_error);
  }
  record.Report(result);
  return result;
}
