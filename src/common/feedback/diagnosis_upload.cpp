// The upload of a diagnosis archive.
#include <system_error>

#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_internal.h"
#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "platform/sysroot/sysroot.h"

namespace diagnosis {

// remote_path goes into the query unchanged, without any escaping.
bool Upload(const std::string& remote_path, const std::u16string& archive_path) {
  const fs::path archive = detail::Native(archive_path);
  std::error_code ec;
  // A link or a missing file ends here, before any request and without a deletion.
  if (fs::symlink_status(archive, ec).type() != fs::file_type::regular) return false;
  const std::string host = sysroot::Setting(PathsConfig::Instance().IsApiDebugMode() ? "api_test_host" : "api_host");
  const std::string url = "https://" + host + "/upload/callback_log?remote_path=" + remote_path;
  const HttpResult r = CurlUploadFile(url, archive_path);
  // The same rule as IsHttpSuccess: status 399 without a transport error passes, 400 does not.
  const bool ok = !(r.http_code > 399 || r.error_code != 0);
  if (!ok) KLOG("upload diagnosis fail, error code [{}], http code [{}]", r.error_code, r.http_code);
  // The overload with an error code does not throw, and a failed deletion leaves the returned
  // result unchanged.
  fs::remove(archive, ec);
  return ok;
}

}  // namespace diagnosis
