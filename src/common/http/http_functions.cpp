/*
 * Runs single blocking HTTP transfers through two clients, libcurl and WinHttpRequester, and
 * brings both outcomes into one HttpResult. An entry point creates a CgiRequestRecord, which
 * starts the clock, runs the transfer, copies status, error and header lines into the result, and
 * then calls Report. The libcurl functions share NewHandle, which gives the library the address of
 * the caller's HttpResult, so that object must stay in place until the transfer is over. Calls
 * that fail before a record exists, or before CurlDownload has its file, return without an event.
 */
#include "common/http/http_functions.h"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// Called once per header line. Nothing is cleared between answers, so the lines of an interim
// answer stay in front of those of the final one.
size_t CurlWriteHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpResult*>(user)->header.append(data, size * count);
  return size * count;
}

// A fresh handle with what every transfer shares: certificate checks (the library's defaults,
// stated), the CA bundle of the settings, and the header collector.
CurlHandle NewHandle(const std::string& url, HttpResult* result) {
  CurlHandle h(curl_easy_init());
  // The empty handle is passed on, and each caller turns it into CURLE_FAILED_INIT.
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Several threads run transfers; the resolver must not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host. The peer check alone would accept a
  // valid certificate issued for a different host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_bundle = sysroot::Setting("ca_bundle");
  // libcurl copies string options, so ca_bundle may go out of scope here. With an empty setting
  // the library's default bundle stays in use.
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
  CurlHandle h = NewHandle(url, &result);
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
  // With the size given, a body containing zero bytes is sent whole instead of ending at the first
  // one. libcurl does not copy the body either; the caller's string stays alive through Perform.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Perform(c, &result);
  // The handle still points at result, so it is released before the result is reported and
  // returned.
  h.reset();
  record.Report(result);
  return result;
}

HttpResult CurlDownload(const std::string& url, const std::u16string& file_path) {
  CgiRequestRecord record(url, "Download", "null");
  HttpResult result;
  // "wb" empties an existing file before the request starts, so its old content is lost even when
  // the transfer then fails. WinHttpDownload differs here.
  std::FILE* file = std::fopen(sysroot::ToNative(file_path).c_str(), "wb");
  if (!file) {
    // No request was made, so there is nothing to monitor.
    result.error_code = errno;
    return result;
  }
  CurlHandle h = NewHandle(url, &result);
  if (!h) {
    std::fclose(file);
    result.error_code = CURLE_FAILED_INIT;
    record.Report(result);
    return result;
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_WRITEDATA, file);  // the library's own write function fills it
  result.error_code = static_cast<int32_t>(curl_easy_perform(c));
  // Closing flushes the buffered bytes, so the data is handed to the system before the caller sees
  // the result.
  std::fclose(file);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  result.http_code = static_cast<int32_t>(code);
  h.reset();
  record.Report(result);
  return result;
}

HttpResult CurlUploadFile(const std::string& url, const std::u16string& file_path) {
  HttpResult result;
  CurlHandle h = NewHandle(url, &result);
  std::string content;
  {
    // A file that cannot be read is sent as an empty part.
    std::ifstream in(sysroot::ToNative(file_path), std::ios::binary);
    // The whole file is held in memory, so the cost grows with the archive.
    if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The monitor event describes the file instead of carrying it: an archive of logs is megabytes
  // of the user's data that has no place in a report event.
  const size_t cut = file_path.find_last_of(u"\\/");
  // "C:\logs\a.7z" gives "a.7z", and a path without a separator is used whole.
  const std::string file_name = utils::WideToUtf8(cut == std::u16string::npos ? file_path : file_path.substr(cut + 1));
  // Created after the file has been read, so the reported duration leaves the reading out.
  CgiRequestRecord record(url, "Post", "file:" + file_name + ";size:" + std::to_string(content.size()));
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    record.Report(result);
    return result;
  }
  CURL* c = h.get();
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(c));
  bool built = form != nullptr;
  // built latches the first failure: once it is false, later calls add no part and it stays false,
  // so one check after the last part is enough.
  auto add_field = [&](const char* name, const char* value) {
    curl_mimepart* part = built ? curl_mime_addpart(form.get()) : nullptr;
    built = part && curl_mime_name(part, name) == CURLE_OK && curl_mime_data(part, value, CURL_ZERO_TERMINATED) == CURLE_OK;
  };
  // These two travel as form parts in the request body, colon included in the name, not as HTTP
  // headers.
  add_field("cache-control:", "no-cache");
  add_field("content-type:", "multipart/form-data");
  if (built) {
    // curl_mime_data copies the bytes, so during the transfer the archive is in memory twice. Its
    // explicit length keeps zero bytes in the archive from ending the part.
    curl_mimepart* part = curl_mime_addpart(form.get());
    built = part && curl_mime_name(part, "file") == CURLE_OK && curl_mime_filename(part, "data") == CURLE_OK &&
            curl_mime_type(part, "application/octet-stream") == CURLE_OK &&
            curl_mime_data(part, content.data(), content.size()) == CURLE_OK;
  }
  if (!built) {
    result.error_code = CURLE_OUT_OF_MEMORY;
    h.reset();
    record.Report(result);
    return result;
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  // The answer's body is not kept.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  Perform(c, &result);
  // The handle refers to the form through CURLOPT_MIMEPOST, so it goes first and the form after
  // it.
  h.reset();
  form.reset();
  record.Report(result);
  return result;
}

// ---- The WinHTTP requester ---------------------------------------------------------------------

HttpResult WinHttpDownload(const std::string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress, const std::optional<HttpTimeouts>& timeouts) {
  // Only widens the URL; the overload below creates the record, so the call is reported once.
  return WinHttpDownload(utils::Utf8ToWide(url), file_path, progress, timeouts);
}

HttpResult WinHttpDownload(const std::u16string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress, const std::optional<HttpTimeouts>& timeouts) {
  CgiRequestRecord record(utils::WideToUtf8(url), "Download", "null");
  HttpResult result;
  {
    WinHttpRequester requester(url, progress);
    // All four values are replaced together, so a field the caller left at 0 is passed on as 0.
    // Without timeouts the requester keeps its own.
    if (timeouts) {
      requester.timeouts = WinHttpRequester::Timeouts{timeouts->resolve, timeouts->connect, timeouts->send,
                                                      timeouts->receive};
    }
    // Streamed into the file, which is replaced only when bytes arrived.
    requester.response_file = file_path;
    // The outcome is read from the requester's fields, which must happen before the block ends and
    // destroys it. The duration reported afterwards includes that teardown.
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
