#include "tool/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/cmdline.h"
#include "common/utils/folders.h"
#include "common/utils/json.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "global_config.h"
#include "impl/env_info.h"
#include "platform/process/process.h"
#include "platform/process/spawn_internal.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPolicyPath = "/pc_pdr/vevid_get_downloader_policy";
// A signature is a few hundred bytes at most (RSA-4096 is 512).
constexpr uintmax_t kMaxSignatureBytes = 16 * 1024;

// The test host is used when API debug mode is on and "api_test_host" is not empty; otherwise the
// request goes to "api_host". The scheme is fixed to https in both cases.
std::string PolicyUrl() {
  const std::string test_host = sysroot::Setting("api_test_host");
  const bool use_test = PathsConfig::Instance().IsApiDebugMode() && !test_host.empty();
  return "https://" + (use_test ? test_host : sysroot::Setting("api_host")) + kPolicyPath;
}

bool StartsWithHttps(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// Removes whatever stands at the path (a file, a link, an empty folder); a failed removal is
// ignored, as is a path whose state cannot be read.
void RemoveLeftover(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  fs::remove(path, ec);
}

// Creates the file afresh (never through a link planted at its name) and keeps it open: it is
// written, checked and started through this descriptor, never again by its name.
int CreateFresh(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Copies what the second client saved at `from` into fd (at most max_bytes); 0 or an errno.
// Nothing saved (an empty answer) copies nothing.
int CopyInto(const fs::path& from, int fd, uint64_t max_bytes) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return errno == ENOENT ? 0 : errno;
  char buf[64 * 1024];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return EFBIG;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return errno ? errno : EIO;
      done += w;
    }
  }
}

// libcurl into the descriptor first; the requester when that fails (its file, saved beside
// ours, is copied into ours). True when either succeeded; otherwise *failed holds the
// requester's result. Both are held to limits.max_bytes while the answer arrives.
bool DownloadTo(const std::string& url, int fd, const fs::path& native, const CurlLimits& limits,
                HttpResult* failed) {
  HttpResult result = CurlDownloadToFd(url, fd, limits);
  if (IsHttpSuccess(result)) return true;
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    failed->error_code = errno;
    return false;
  }
  const fs::path part = native.string() + ".part";
  RemoveLeftover(part);
  result = WinHttpDownload(url, sysroot::FromNativeW(part), {}, std::nullopt, limits.max_bytes);
  int copy_error = IsHttpSuccess(result) ? CopyInto(part, fd, limits.max_bytes) : 0;
  std::error_code ec;
  fs::remove(part, ec);
  if (IsHttpSuccess(result) && copy_error == 0) return true;
  if (copy_error != 0) result.error_code = copy_error;
  *failed = result;
  return false;
}

// Reads fd from its start into out (at most max_bytes); false on a read error or a larger file.
bool ReadWhole(int fd, uint64_t max_bytes, std::string* out) {
  out->clear();
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > max_bytes) return false;
    out->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

uint64_t MaxInstallerBytes() {
  return static_cast<uint64_t>(std::max<int64_t>(sysroot::SettingInt("self_update_max_bytes", 256 << 20), 1));
}

// The checked installer, open for reading only (so that it can be started), -1 when none.
int& InstallerFd() {
  static int fd = -1;
  return fd;
}

void CloseInstallerFd() {
  if (InstallerFd() >= 0) ::close(InstallerFd());
  InstallerFd() = -1;
}

// These deleters let unique_ptr release the OpenSSL objects on the early returns of
// VerifyDetachedSignature.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Fills a local copy first: at() throws on a missing key, and the caller's policy then keeps its
// old values. The exception ends in the catch block of IsNeedSelfUpdate.
void from_json(const nlohmann::json& j, DownloaderPolicy& policy) {
  DownloaderPolicy out;
  out.need_update = utils::JsonToInteger<int32_t>(j.at("need_update"));
  out.policy_id = utils::JsonToInteger<int32_t>(j.at("policy_id"));
  out.supply_id = utils::JsonToInteger<int32_t>(j.at("supply_id"));
  j.at("download_url").get_to(out.download_url);
  policy = std::move(out);
}

// Allocated once and not deleted, so the reference stays valid even while other static objects are
// being destroyed at exit.
std::string& SelfUpdateDownloadUrl() {
  static auto* url = new std::string();
  return *url;
}

std::u16string& SelfUpdateInstallerPath() {
  static auto* path = new std::u16string();
  return *path;
}

// The replace handler substitutes invalid UTF-8 in the values. With the default handler dump()
// would throw, and IsNeedSelfUpdate calls this outside its try block.
std::string BuildSelfUpdateBody() {
  nlohmann::json body{{"env_info", GetEnvInfo()},
                      {"report_data", g_config->from_source},
                      {"version", g_config->version.value_or("1.0.0.0")}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Failed requests, a "msg" other than "SUCCESS", broken JSON and missing fields all mean no
// update. The download address is stored before need_update is looked at, so a filled address
// alone does not mean that an update was asked for.
bool IsNeedSelfUpdate() {
  const std::string url = PolicyUrl();
  const std::string body = BuildSelfUpdateBody();
  HttpResult result = CurlPost(url, body);
  if (!IsHttpPostSuccess(result)) {
    result = WinHttpPost(url, body, "");
    if (!IsHttpPostSuccess(result)) {
      KLOG("http request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
      return false;
    }
  }
  try {
    const nlohmann::json reply = nlohmann::json::parse(result.body);
    if (reply.at("msg").get<std::string>() != "SUCCESS") return false;
    const DownloaderPolicy policy = reply.at("data").get<DownloaderPolicy>();
    SelfUpdateDownloadUrl() = policy.download_url;
    return policy.need_update == 1;
  } catch (const std::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
    return false;
  }
}

bool VerifyDetachedSignature(int fd, const std::string& signature, const std::string& public_key_pem,
                             std::string* why) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                              : nullptr);
  if (!key) {
    *why = "the publisher key is not a PEM public key";
    return false;
  }
  const int kind = EVP_PKEY_base_id(key.get());
  const EVP_MD* md = nullptr;
  if (kind == EVP_PKEY_RSA) {
    md = EVP_sha256();
  } else if (kind != EVP_PKEY_ED25519) {
    *why = "the publisher key is neither Ed25519 nor RSA";
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    *why = "not a non-empty regular file";
    return false;
  }
  // Read, not mapped: a file cut short while it is checked fails the check instead of faulting.
  // Ed25519 signs the message whole, so it is held whole (within the download's cap).
  std::string bytes;
  if (!ReadWhole(fd, std::max<uint64_t>(MaxInstallerBytes(), static_cast<uint64_t>(st.st_size)), &bytes)) {
    *why = "cannot read the file";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = !bytes.empty() && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size()) == 1;
  if (!ok) *why = "the signature does not match the file";
  return ok;
}

bool Update() {
  const std::string& url = SelfUpdateDownloadUrl();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
  const std::u16string name = u"kestrio_installer_" + utils::Utf8ToWide(std::to_string(ticks % 10000)) + u".exe";
  const std::u16string path = sysroot::Join(utils::GetTempFolder(), name);
  SelfUpdateInstallerPath() = path;
  CloseInstallerFd();

  // Only a TLS-verified source may hand us a program to run.
  if (!StartsWithHttps(url)) {
    KLOG("self update refused, the download url is not https: {}", url);
    return false;
  }
  const std::string key = sysroot::Setting("self_update_publisher_key");
  if (key.empty()) {
    KLOG("self update refused, no publisher key is configured");
    return false;
  }

  const fs::path native = sysroot::ToNative(path);
  const fs::path native_sig = native.string() + ".sig";
  RemoveLeftover(native);
  RemoveLeftover(native_sig);
  UniqueFd file(CreateFresh(native));
  if (file.get() < 0) {
    KLOG("http download fail, cannot create {}: {}", native.string(), std::generic_category().message(errno));
    return false;
  }
  HttpResult failed;
  if (!DownloadTo(url, file.get(), native, CurlLimits{MaxInstallerBytes(), 0}, &failed)) {
    KLOG("http download fail, error_code: {}, http_code: {}", failed.error_code, failed.http_code);
    return false;
  }

  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || st.st_size == 0) {
    KLOG("self update refused, the downloaded installer is empty: {}", url);
    return false;
  }

  bool verified = false;
  std::string why;
  UniqueFd sig_file(CreateFresh(native_sig));
  CurlLimits sig_limits = CurlLimits::Request();
  sig_limits.max_bytes = kMaxSignatureBytes;
  if (sig_file.get() >= 0 && DownloadTo(url + ".sig", sig_file.get(), native_sig, sig_limits, &failed)) {
    std::string signature;
    if (!ReadWhole(sig_file.get(), kMaxSignatureBytes, &signature) || signature.empty()) {
      why = "the signature file is empty or too large";
    } else {
      verified = VerifyDetachedSignature(file.get(), signature, key, &why);
    }
  } else {
    why = "the signature could not be downloaded";
  }
  sig_file.reset();
  std::error_code ec;
  fs::remove(native_sig, ec);
  if (!verified) {
    KLOG("self update refused, signature check failed for {}: {}", url, why);
    fs::remove(native, ec);
    return false;
  }
  // What was checked is what starts: the same file, open for reading only (a program that is
  // open for writing cannot be started).
  const int readonly = ::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC);
  if (readonly < 0) {
    KLOG("self update, cannot reopen {}: {}", native.string(), std::generic_category().message(errno));
    return false;
  }
  InstallerFd() = readonly;
  return true;
}

bool RunNewInstaller() {
  const std::u16string& path = SelfUpdateInstallerPath();
  const int fd = InstallerFd();
  if (fd < 0) {
    KLOG("self update, no checked installer to start");
    return false;
  }
  // Executable for the owner only, and only now that its signature has been checked; through
  // the descriptor, so that neither a file swapped in at the name nor a link planted there is
  // touched.
  if (::fchmod(fd, 0700) != 0) {
    KLOG("self update, cannot make {} executable: {}", utils::WideToUtf8(path), std::generic_category().message(errno));
    CloseInstallerFd();
    return false;
  }
  std::vector<std::string> args{sysroot::ToNative(path).string()};
  for (auto& a : process::SplitCommandLine(utils::WideToUtf8(utils::BuildCommandLine({{"disable-self-update", "1"}}))))
    args.push_back(std::move(a));
  // Started from the descriptor: the child reaches it as /proc/self/fd/N, so it must stay open
  // across the start.
  const int flags = ::fcntl(fd, F_GETFD);
  ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  pid_t pid = 0;
  const int rc = process::detail::SpawnClean(&pid, "/proc/self/fd/" + std::to_string(fd), args, false, {});
  CloseInstallerFd();
  if (rc != 0) {
    KLOG("self update, cannot start {}: {}", utils::WideToUtf8(path), std::generic_category().message(rc));
    return false;
  }
  process::detail::AdoptChild(pid);
  return true;
}
