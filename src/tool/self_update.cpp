/*
 * Asks a policy service whether a newer installer exists, downloads it, checks its signature and
 * starts it. The order is IsNeedSelfUpdate, Update, RunNewInstaller, and a step has valid input
 * only after the one before it returned true. Two process-wide strings link the steps: the policy
 * reply fills the download address, and Update fills the installer path that RunNewInstaller
 * executes. The request and both downloads try libcurl first and fall back to a second transport
 * when it fails. The installer stays non-executable until its signature has matched the configured
 * publisher key.
 */
#include "tool/self_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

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

// Creates the file afresh so that the download never writes through a link planted at its name.
bool CreateFresh(const fs::path& path) {
  // O_EXCL makes open fail when something already stands at the name, which is why Update calls
  // RemoveLeftover first. Mode 0600 leaves out the execute bit, which RunNewInstaller adds later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// libcurl first; the requester when that fails. True when either succeeded; otherwise *failed
// holds the requester's result.
bool DownloadTo(const std::string& url, const std::u16string& path, HttpResult* failed) {
  HttpResult result = CurlDownload(url, path);
  if (IsHttpSuccess(result)) return true;
  result = WinHttpDownload(url, path);
  if (IsHttpSuccess(result)) return true;
  *failed = result;
  return false;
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

// Works on the whole file in one mapping because Ed25519 in OpenSSL is verified in a single call,
// not in chunks. *why is written on failure and left alone on success.
bool VerifyDetachedSignature(const std::string& file_host_path, const std::string& signature,
                             const std::string& public_key_pem, std::string* why) {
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
  // RSA needs the digest named. Ed25519 has its hashing built in, and OpenSSL expects a null
  // digest for it, so md stays null for that kind.
  if (kind == EVP_PKEY_RSA) {
    md = EVP_sha256();
  } else if (kind != EVP_PKEY_ED25519) {
    *why = "the publisher key is neither Ed25519 nor RSA";
    return false;
  }

  int fd = ::open(file_host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open the file: " + std::generic_category().message(errno);
    return false;
  }
  // The check goes through the open descriptor, so it describes the very file that gets mapped.
  // Size 0 has to be refused here, since mmap rejects an empty length.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    *why = "not a non-empty regular file";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *why = "cannot map the file";
    return false;
  }
  // EVP_DigestVerify returns 1 for a match and zero or a negative value otherwise, so the result
  // must be compared with 1 and not just tested for being non-zero. The mapping outlives the
  // closed descriptor and is released after this.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             static_cast<const unsigned char*>(map), size) == 1;
  ::munmap(map, size);
  if (!ok) *why = "the signature does not match the file";
  return ok;
}

// Stores the installer path before the checks run, so the path is set even when the result is
// false. Only a true result means that the file there passed its signature check.
bool Update() {
  const std::string& url = SelfUpdateDownloadUrl();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
  // The clock is counted in units of 100 ns and its last four digits go into the name without
  // padding: a count ending in 0042 gives "kestrio_installer_42.exe". Names can repeat, hence the
  // removal of leftovers below.
  const std::u16string name = u"kestrio_installer_" + utils::Utf8ToWide(std::to_string(ticks % 10000)) + u".exe";
  const std::u16string path = sysroot::Join(utils::GetTempFolder(), name);
  SelfUpdateInstallerPath() = path;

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
  if (!CreateFresh(native)) {
    KLOG("http download fail, cannot create {}: {}", native.string(), std::generic_category().message(errno));
    return false;
  }
  HttpResult failed;
  if (!DownloadTo(url, path, &failed)) {
    KLOG("http download fail, error_code: {}, http_code: {}", failed.error_code, failed.http_code);
    return false;
  }

  std::error_code ec;
  // CreateFresh has already made an empty file, so its existence proves nothing; the size shows
  // whether the download wrote data.
  const uintmax_t size = fs::file_size(native, ec);
  if (ec || size == 0) {
    KLOG("self update refused, the downloaded installer is empty: {}", url);
    return false;
  }

  bool verified = false;
  std::string why;
  // The signature is expected at the download address with ".sig" appended. Its size is checked
  // before the buffer is allocated, so an oversized reply costs no memory here.
  if (CreateFresh(native_sig) && DownloadTo(url + ".sig", sysroot::FromNativeW(native_sig), &failed)) {
    const uintmax_t sig_size = fs::file_size(native_sig, ec);
    if (!ec && sig_size > 0 && sig_size <= kMaxSignatureBytes) {
      std::string signature(static_cast<size_t>(sig_size), '\0');
      int fd = ::open(native_sig.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && ::read(fd, signature.data(), signature.size()) == static_cast<ssize_t>(signature.size())) {
        verified = VerifyDetachedSignature(native.string(), signature, key, &why);
      } else {
        why = "cannot read the signature";
      }
      if (fd >= 0) ::close(fd);
    } else {
      why = "the signature file is empty or too large";
    }
  } else {
    why = "the signature could not be downloaded";
  }
  // The signature has served its purpose whatever the outcome. The installer itself is kept only
  // when it was verified.
  fs::remove(native_sig, ec);
  if (!verified) {
    KLOG("self update refused, signature check failed for {}: {}", url, why);
    fs::remove(native, ec);
    return false;
  }
  return true;
}

// Call it only after Update returned true, because the path alone does not show that the signature
// was checked. The switch on the command line keeps the new installer from starting an update of
// its own.
bool RunNewInstaller() {
  const std::u16string& path = SelfUpdateInstallerPath();
  // Executable for the owner only, and only now that its signature has been checked.
  if (::chmod(sysroot::ToNative(path).c_str(), 0700) != 0) {
    KLOG("self update, cannot make {} executable: {}", utils::WideToUtf8(path), std::generic_category().message(errno));
    return false;
  }
  const std::u16string params = utils::BuildCommandLine({{"disable-self-update", "1"}});
  return utils::ShellExecuteAndWait(path, params, false, u"") == 0;
}
