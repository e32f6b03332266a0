#pragma once
// One synchronous HTTP(S) request over the second HTTP client, keeping everything about the
// answer: status text, raw header block, body bytes (or a file) and, on request, decoded text,
// the announced length and the cookies. When sending fails it turns to the user's proxy
// settings (an automatic-configuration script first, then a fixed proxy); three attempts.
//
// The owner sets the members before Send and reads them after it. One thread uses a requester
// from construction to destruction; it is neither copied nor shared.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

class WinHttpRequester {
 public:
  using ProgressFunction = std::function<void(double percent)>;

  struct Timeouts {
    uint32_t resolve = 0;  // milliseconds; 0: no time-out
    uint32_t connect = 60000;
    uint32_t send = 30000;
    uint32_t receive = 30000;
  };

  // Error numbers of the requester's own.
  static constexpr uint32_t kErrorEmptyUrl = 3;
  static constexpr uint32_t kErrorCutOffPage = 13;
  static constexpr uint32_t kErrorBadVerb = 87;
  // A body kept in memory (response_bytes) is at most this long; a longer one ends the attempt
  // with kErrorBodyTooLarge (the system's "not enough memory").
  static constexpr size_t kMaxBodyInMemory = 16u << 20;
  static constexpr uint32_t kErrorBodyTooLarge = 8;

  // Sets the defaults; opens nothing.
  WinHttpRequester(std::u16string url, ProgressFunction progress);
  virtual ~WinHttpRequester();
  WinHttpRequester(const WinHttpRequester&) = delete;
  WinHttpRequester& operator=(const WinHttpRequester&) = delete;

  // Performs the request with the verb "GET" or "POST" (also "get", "post"). False when the URL
  // is empty (last error 3), the verb is not accepted (87), the URL cannot be split, or all
  // three attempts failed; the members keep what the last attempt left.
  bool Send(bool keep_raw_bytes, std::u16string_view verb);

  // The status text, or "404" when no status was received.
  std::u16string StatusCode() const;

  // With a progress function and a non-zero content length: calls it with
  // received x 100 / content length (not clamped) and returns true. Otherwise false.
  bool ReportProgress(uint64_t received);

  // ---- State, read and written by the owner ----------------------------------------------
  bool session_open = false;            // set by the first send; the session lives as long as this
  std::u16string url;
  std::u16string host;                  // split from the URL by the last send
  std::u16string response_header;       // raw header block, lines ending in CR LF
  std::u16string response_text;         // the body as text (unless raw bytes were asked for)
  std::u16string response_charset = u"utf-8";
  std::string response_bytes;           // the body as received (not used with response_file)
  uint64_t received_count = 0;          // body bytes received
  ProgressFunction progress;
  uint64_t content_length = 0;          // the answer's Content-Length
  std::u16string response_cookies;      // the answer's Set-Cookie values, "a=1; b=2;"
  std::u16string request_cookies;       // sent as a Cookie header when not empty
  std::string request_body;             // written after the request head
  std::u16string request_headers;       // extra header lines, each ending in CR LF
  std::u16string proxy;                 // a named proxy for this request (proxy-list form)
  uint32_t last_error = 0;
  std::u16string status;                // the answer's status code as text
  std::u16string user_agent = u"kestrio_install";
  bool fixed_charset = false;           // keep response_charset whatever the answer says
  std::u16string proxy_user_name;
  std::u16string proxy_password;
  Timeouts timeouts;
  // When not empty (a Windows-form path), the body is streamed to this file instead of being
  // kept in response_bytes; the file is replaced only when body bytes arrived. The response
  // text is then not filled.
  std::u16string response_file;
  // A body streamed to response_file that grows past this many bytes ends the attempt with
  // kErrorBodyTooLarge; 0: no cap.
  uint64_t max_file_bytes = 0;

 protected:
  // The user's proxy settings and the automatic-configuration lookup; tests replace them.
  virtual bool ReadUserProxySettings(http::UserProxySettings* out, uint32_t* error);
  virtual bool LookupAutoProxy(const std::string& url, const std::string& auto_config_url, http::Proxy* out,
                               uint32_t* error);

 private:
  struct BodySink;
  // One exchange; fills the answer members from the head and the body as they arrive.
  http::Result Exchange(const http::Request& request, BodySink& sink);
};
