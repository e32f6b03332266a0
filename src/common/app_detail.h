#pragma once
// The display details of one Android app (name and icons) from the maker's API, by package name.
// Every answer is kept for the rest of the process.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;             // URL
  std::string downloader_icon;  // URL, shown while the app downloads
  std::optional<std::string> developer;
};

// The four texts are required; "developer" is read when present. A missing key or a wrong type
// raises the JSON library's error.
void from_json(const nlohmann::json& j, AppDetail& detail);

// The kept answer, or one libcurl request to the production API host (also in the API debug
// mode). Empty when the request fails or the answer does not hold the package; nothing is kept
// then, so a later call asks again.
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name);
