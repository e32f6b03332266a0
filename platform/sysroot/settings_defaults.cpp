// Compiled defaults of the program's settings. settings.json in the system root (or the file named
// by $KESTRIO_SETTINGS) overrides them key by key. One key per line, in alphabetical order.
#include <nlohmann/json.hpp>

namespace sysroot::detail {

nlohmann::json DefaultSettings() {
  return nlohmann::json{
      {"api_host", "api.zanthem.example"},
      {"api_test_host", "api-test.zanthem.example"},
      {"ca_bundle", ""},
      {"clipboard_program", "xclip"},
      {"dxdiag_program", "dxdiag"},
      {"feedback_host", "support.zanthem.example"},
      {"feedback_product", "418236"},
      {"feedback_static_host", "static.support.zanthem.example"},
      {"http_connect_timeout_ms", 60000},
      {"http_request_timeout_ms", 60000},
      {"http_stall_timeout_ms", 30000},
      {"journal_program", "journalctl"},
      {"nubi_group_link", "http://nubi.zanthem.example/group/invite?group=731045286&sig=7f3c9a1e5b2d4c6a8e0f1a3b5c7d9e2f&token=Kx3%2BpQ9rT2vW8yZ1aB4cD7eF0gH5jL6mN8oP2qR4sT6uV9wX1yZ3a%2FbC5dE7fGhJ2k"},
      {"nubi_group_number", "731045286"},
      {"privacy_host", "privacy.zanthem.example"},
      {"report_app_key", "2F5C50FE0256170F"},
      {"report_debug_app_key", "C8BE49770868A0DD"},
      {"report_fallback_session_key", "afc7362e5ad68722"},
      {"report_fallback_wrapped_key", "lHwuhfcCsvPwRN1odKs/VVFn44j+9nvHJecBdKhIeNsemsWU+WRtdHVofbHn7dvYoZxuxCySwkt2fYOT7z68OIU394Np/vp8/SRySZVdUmSabY0HkTtPmBdIAOsZb2AXFu2bMfrqxx5BGEWDsXXSe+qjKWTVvU5ny/f6kx2unOs="},
      {"report_host", "report.zanthem.example"},
      {"report_port", 8081},
      {"report_public_key", "-----BEGIN PUBLIC KEY-----\nMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDhLpiZs/5m+d7ohPf7l10sfoAY\nkLkAlAMxSvur3RsqJKqkvm9aoSNg5i1+gdod6DKL4s+12/KiwRwrw+ZHGm5fxOb3\nQ0vXpxdJe+nh+gCS/3sJFH3qxls8skJrtEfpZ8kb1FaSQLqvG0B2vCnDjZTXUNLQ\nqlZkCqiP+ydmatwehwIDAQAB\n-----END PUBLIC KEY-----\n"},
      {"rules_host", "rules.zanthem.example"},
      {"self_update_max_bytes", 268435456},
      {"self_update_publisher_key", ""},
      {"url_opener", "xdg-open"},
      {"vispar_app_key", ""},
  };
}

}  // namespace sysroot::detail
