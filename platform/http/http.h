#pragma once
// The second HTTP client: one blocking HTTP/1.1 request at a time, in the role the system's own
// HTTP service plays for the installer (the first client is libcurl).
//
// - TLS certificates and host names are always verified, against the bundle named by the
//   "ca_bundle" setting, or the system's trust store when it is empty.
// - Without a proxy of the caller's choosing, the proxies come from the environment
//   (https_proxy, http_proxy, no_proxy), as for libcurl.
// - Redirects (301, 302, 303, 307, 308) are followed, at most Request::max_redirects of them and
//   never from https to http; such a redirect is handed to the caller as the answer.
// - The body is handed over piece by piece as it arrives; nothing holds it whole.
// - Failures are reported with the error numbers below (those the installer reports).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Error numbers.
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorTimeout = 12002;
inline constexpr uint32_t kErrorInvalidUrl = 12005;
inline constexpr uint32_t kErrorUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorNameNotResolved = 12007;
inline constexpr uint32_t kErrorOperationCancelled = 12017;
inline constexpr uint32_t kErrorCannotConnect = 12029;
inline constexpr uint32_t kErrorConnectionError = 12030;
inline constexpr uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorRedirectFailed = 12156;
inline constexpr uint32_t kErrorUnableToDownloadScript = 12167;
inline constexpr uint32_t kErrorSecureFailure = 12175;
inline constexpr uint32_t kErrorHeaderSizeOverflow = 12183;

// The most an answer's head may take, status line and final empty line included; a longer one
// fails with kErrorHeaderSizeOverflow (Stage::Receive).
inline constexpr size_t kMaxHeaderBlock = 64 * 1024;

// Milliseconds; 0 means no limit. Name resolution is left to the system resolver, whose own
// limits bound it; the resolve value is kept so callers can state it. The receive limit bounds
// each wait for answer bytes and also the whole head: it must end within receive_ms of the
// request going out (else kErrorTimeout, Stage::Receive), however steadily its lines arrive.
struct Timeouts {
  uint32_t resolve_ms = 0;
  uint32_t connect_ms = 60000;
  uint32_t send_ms = 30000;
  uint32_t receive_ms = 30000;
};

// An absolute http or https URL taken apart.
struct Url {
  std::string scheme;      // "http" or "https" (lower case)
  std::string host;        // without brackets for IPv6 literals
  uint16_t port = 0;       // the scheme's default when the URL names none
  std::string path_query;  // path and query, "/" at least; no fragment
};

// False (with kErrorUnrecognizedScheme or kErrorInvalidUrl) when the text is not such a URL.
bool SplitUrl(std::string_view url, Url* out, uint32_t* error = nullptr);

// A proxy named by the caller, used instead of the environment's.
struct Proxy {
  // Entries "[scheme=][http://]host[:port]" separated by ';' or blanks; an entry with
  // "http=" or "https=" serves only that scheme, one without serves both. Empty: no proxy.
  std::string list;
  // Host patterns separated by ';' or blanks ('*' matches any run of characters; "<local>"
  // matches names without a dot). A matching host is reached directly.
  std::string bypass;
  std::string user;      // Basic credentials for the proxy, when not empty
  std::string password;
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given (a repeated name is sent repeatedly)
  std::string user_agent;       // sent as User-Agent unless `headers` carries one
  std::string body;             // sent after the head; the caller states its Content-Length
  std::optional<Proxy> proxy;   // none: the environment's proxies
  Timeouts timeouts;
  int max_redirects = 10;
};

struct Response {
  std::string url;          // the URL that gave this answer (after redirects)
  int status = 0;
  std::string reason;
  std::string raw_headers;  // status line, then one line per header, then an empty line; CR LF
  std::vector<Header> headers;
  std::optional<uint64_t> content_length;
};

// Where a request failed: opening the connection or sending the request; waiting for the
// answer's head (redirects included); reading the body.
enum class Stage { Send, Receive, Body };

struct Result {
  uint32_t error = 0;           // 0 when the answer arrived whole
  Stage stage = Stage::Send;    // meaningful when error != 0
  bool head_received = false;   // `response` holds an answer's head
  Response response;
  uint64_t body_bytes = 0;      // bytes handed to the body handler
};

// Called once with the final answer's head, before its body; false stops the request
// (kErrorOperationCancelled, Stage::Body).
using HeadHandler = std::function<bool(const Response&)>;
// Called with each piece of the body as it arrives; false stops the request the same way.
using BodyHandler = std::function<bool(const char* data, size_t size)>;

// Performs one request on the calling thread. Thread-safe: calls share nothing.
Result Perform(const Request& request, const BodyHandler& on_body, const HeadHandler& on_head = {});

// ---- The user's proxy settings ------------------------------------------------------------

struct UserProxySettings {
  std::string auto_config_url;  // a proxy auto-configuration script, "" when none
  std::string proxy;            // in Proxy::list form, "" when none
  std::string bypass;           // in Proxy::bypass form
};

// The current user's proxy settings (here: the environment's proxies). False with an error
// number when they cannot be read.
bool ReadUserProxySettings(UserProxySettings* out, uint32_t* error);

// The proxy that an auto-configuration script chooses for a URL. This platform runs no such
// scripts: false with kErrorUnableToDownloadScript.
bool LookupAutoProxy(std::string_view url, std::string_view auto_config_url, Proxy* out,
                     uint32_t* error);

}  // namespace http
