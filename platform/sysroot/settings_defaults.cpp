// Compiled defaults of the program's settings. settings.json in the system root (or the file named
// by $KESTRIO_SETTINGS) overrides them key by key. One key per line, in alphabetical order.
#include <nlohmann/json.hpp>

namespace sysroot::detail {

nlohmann::json DefaultSettings() {
  return nlohmann::json{
      {"api_host", "api.zanthem.example"},
      {"api_test_host", "api-test.zanthem.example"},
      {"ca_bundle", ""},
      {"url_opener", "xdg-open"},
  };
}

}  // namespace sysroot::detail
