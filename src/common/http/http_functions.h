#pragma once
// Every HTTP request of the installer outside the segmented downloader: POST, download and upload
// over libcurl, download and POST over the WinHTTP requester. Each call is synchronous, shares
// nothing with other calls (any thread may call at any time) and, once its request has been made,
// raises the "cgi_monitor" report event on the calling thread.
//
// Both clients verify TLS certificates, against the "ca_bundle" setting when it is set.
// File paths are Windows-form texts.
//
// Bounds on what an answer may cost: a body held in memory (the POSTs) is at most
// WinHttpRequester::kMaxBodyInMemory (libcurl: CURLE_WRITE_ERROR past it; WinHTTP: last error
// 8); downloads stream to their file, within the cap their caller gives. Headers: libcurl keeps
// its own cap on their total (an endless head ends with CURLE_RECV_ERROR after about 300 KiB);
// the second client caps the head at 64 KiB (12183) and its time at the receive time-out.
//
// Bounds on time (libcurl; the second client has the requester's four time-outs): every
// transfer has a connect time-out (setting "http_connect_timeout_ms", TLS handshake included)
// and fails when it moves less than kLowSpeedBytesPerSecond for "http_stall_timeout_ms"; the
// POSTs and the small downloads also have a deadline for the whole transfer
// ("http_request_timeout_ms"). Either time-out is CURLE_OPERATION_TIMEDOUT. libcurl speaks
// https only (redirects included).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct curl_slist;

struct HttpResult {
  // The answer's body for a POST (libcurl: bytes as received; WinHTTP: decoded text in UTF-8);
  // empty for downloads and the upload.
  std::string body;
  // The answer's header lines (libcurl: every line of every answer of the transfer).
  std::string header;
  // libcurl: 0 when no answer arrived; WinHTTP: 404 when no status was received.
  int32_t http_code = 0;
  // 0, the libcurl result code, the requester's last error, or errno when CurlDownload cannot
  // create its file.
  int32_t error_code = 0;
};

// Milliseconds, in this order; replace the requester's own time-outs.
struct HttpTimeouts {
  uint32_t resolve = 0;
  uint32_t connect = 0;
  uint32_t send = 0;
  uint32_t receive = 0;
};

// Bounds of one libcurl download (or upload answer) beyond those every transfer has.
struct CurlLimits {
  uint64_t max_bytes = 0;    // body bytes the call takes at most (CURLE_FILESIZE_EXCEEDED); 0: no cap
  uint32_t deadline_ms = 0;  // the whole transfer; 0: none

  // A picture for a window (carousel image, app icon): kMaxImageBytes within the request deadline.
  static CurlLimits Image();
  // A small answer: kMaxBodyInMemory within the request deadline.
  static CurlLimits Request();
};

inline constexpr uint64_t kMaxImageBytes = 8u << 20;
inline constexpr long kLowSpeedBytesPerSecond = 1024;

// What callers count as a success: status below 400 and no transport error, and for a POST also
// a non-empty answer body.
bool IsHttpSuccess(const HttpResult& result);
bool IsHttpPostSuccess(const HttpResult& result);

// POST with "Content-Length" and the business id header, and no Content-Type.
HttpResult CurlPost(const std::string& url, const std::string& body);
// POST with the caller's header list (the caller keeps and frees it).
HttpResult CurlPostWithHeaders(const std::string& url, const std::string& body, curl_slist* headers);
// GET into a file (created or truncated, never through a link; keeps whatever arrived, error
// pages too, up to the cap).
HttpResult CurlDownload(const std::string& url, const std::u16string& file_path, const CurlLimits& limits);
// The same into an open descriptor, written from its current offset (the caller keeps it).
HttpResult CurlDownloadToFd(const std::string& url, int fd, const CurlLimits& limits);
// Multipart upload of a whole file as the part "file" (file name "data"), streamed from the file
// (the size it had when opened). Its monitor event's body is "file:<file name>;size:<bytes>",
// never the file's content.
HttpResult CurlUploadFile(const std::string& url, const std::u16string& file_path);

using HttpProgressFunction = std::function<void(double percent)>;

// GET through the requester; the received bytes go to the file (left alone when none arrived).
// A body longer than max_bytes (0: no cap) ends the download with the requester's error 8.
HttpResult WinHttpDownload(const std::string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress = {},
                           const std::optional<HttpTimeouts>& timeouts = std::nullopt, uint64_t max_bytes = 0);
HttpResult WinHttpDownload(const std::u16string& url, const std::u16string& file_path,
                           const HttpProgressFunction& progress = {},
                           const std::optional<HttpTimeouts>& timeouts = std::nullopt, uint64_t max_bytes = 0);
// POST through the requester with Content-Length, the given Content-Type and the business id.
HttpResult WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type);

// The monitor's record of one call, reported once as "cgi_monitor" when the call ends.
class CgiRequestRecord {
 public:
  // Texts carried by the event are cut to this many bytes each, so the event always fits a report
  // frame (an uploaded file can be megabytes).
  static constexpr size_t kMaxTextBytes = 4096;

  // method: "Download" or "Post"; body: "null" for downloads.
  CgiRequestRecord(std::string url, std::string method, std::string_view body);

  // Raises "cgi_monitor" for the finished call.
  void Report(const HttpResult& result) const;

  // `text` cut to at most kMaxTextBytes, without leaving a broken UTF-8 sequence at the cut.
  static std::string Cap(std::string_view text);

  int64_t start_time_ms() const { return start_time_ms_; }

 private:
  int64_t start_time_ms_;                          // wall clock, since the Unix epoch
  std::chrono::steady_clock::time_point started_;  // the duration is measured on this clock
  std::string url_;
  std::string method_;
  std::string body_;  // already cut
};
