/*
 * Converts the IPC payloads between JSON and their structs. Each reader fills a fresh local and
 * assigns it to the caller's object only at the end, so a read that throws leaves that object as
 * it was. The readers and writers share ReadOptional and WriteOptional, which keep an unset member
 * and an absent key equivalent.
 */
#include "impl/install_interface.h"

#include <nlohmann/json.hpp>

#include "common/utils/json.h"

namespace {

using nlohmann::json;

// Reads an optional key: absent leaves the member unset; present must have the member's type.
template <typename T>
void ReadOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // bool is an integral type in C++ too, so it is excluded here and read by the library, which
  // takes only a JSON boolean.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    out = utils::JsonToInteger<T>(*it);
  } else {
    out = it->template get<T>();
  }
}

template <typename T>
void WriteOptional(json& j, const char* key, const std::optional<T>& value) {
  // Leaves the key out instead of writing null, since ReadOptional treats a null as a present
  // value of the wrong type.
  if (value) j[key] = *value;
}

}  // namespace

void from_json(const json& j, InstallerAppInstallState& s) {
  InstallerAppInstallState out;
  j.at("app_id").get_to(out.app_id);
  j.at("state").get_to(out.state);
  j.at("progress").get_to(out.progress);
  j.at("is_installing_engine").get_to(out.is_installing_engine);
  // When absent, the two optional keys keep the struct's defaults, 0 and an empty text, because
  // the local starts with them.
  ReadOptional(j, "app_type", out.app_type);
  ReadOptional(j, "engine_name", out.engine_name);
  s = std::move(out);
}

void to_json(json& j, const InstallerAppInstallState& s) {
  j = json{{"app_id", s.app_id},
           {"state", s.state},
           {"progress", s.progress},
           {"is_installing_engine", s.is_installing_engine}};
  WriteOptional(j, "app_type", s.app_type);
  WriteOptional(j, "engine_name", s.engine_name);
}

void from_json(const json& j, InstallCtrl& c) {
  InstallCtrl out;
  // The library's own conversion would narrow silently: 4294967296 would become 0, which is the
  // code for resume. JsonToInteger raises an error instead.
  out.code = utils::JsonToInteger<int32_t>(j.at("code"));
  ReadOptional(j, "app_id", out.app_id);
  ReadOptional(j, "source", out.source);
  c = std::move(out);
}

void to_json(json& j, const InstallCtrl& c) {
  j = json{{"code", c.code}};
  WriteOptional(j, "app_id", c.app_id);
  WriteOptional(j, "source", c.source);
}

void from_json(const json& j, QueryStopDownload& q) {
  QueryStopDownload out;
  if (!j.is_null()) {
    // find on a value that is not an object reports the key as absent, so without this test an
    // array or a number would read as an unset channel.
    if (!j.is_object()) {
      throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    }
    ReadOptional(j, "channel_id", out.channel_id);
  }
  q = out;
}

void to_json(json& j, const QueryStopDownload& q) {
  if (q.channel_id) {
    j = json{{"channel_id", *q.channel_id}};
  } else {
    j = nullptr;
  }
}

// Only the first eight keys are required, and the first one missing ends the read with an
// exception.
void from_json(const json& j, InstallProgressMsg& m) {
  InstallProgressMsg out;
  j.at("pkgname").get_to(out.pkgname);
  j.at("actualPkgname").get_to(out.actualPkgname);
  j.at("percent").get_to(out.percent);
  j.at("status").get_to(out.status);
  j.at("completedLength").get_to(out.completedLength);
  j.at("totalLength").get_to(out.totalLength);
  j.at("downloadSpeed").get_to(out.downloadSpeed);
  j.at("engineProgress").get_to(out.engineProgress);
  ReadOptional(j, "engine_name", out.engine_name);
  ReadOptional(j, "gameType", out.gameType);
  ReadOptional(j, "installing_market", out.installing_market);
  ReadOptional(j, "source", out.source);
  ReadOptional(j, "code", out.code);
  ReadOptional(j, "notify_source", out.notify_source);
  m = std::move(out);
}

// The required keys are written even when their text is empty, so from_json can read the result
// back.
void to_json(json& j, const InstallProgressMsg& m) {
  j = json{{"pkgname", m.pkgname},
           {"actualPkgname", m.actualPkgname},
           {"percent", m.percent},
           {"status", m.status},
           {"completedLength", m.completedLength},
           {"totalLength", m.totalLength},
           {"downloadSpeed", m.downloadSpeed},
           {"engineProgress", m.engineProgress}};
  WriteOptional(j, "engine_name", m.engine_name);
  WriteOptional(j, "gameType", m.gameType);
  WriteOptional(j, "installing_market", m.installing_market);
  WriteOptional(j, "source", m.source);
  WriteOptional(j, "code", m.code);
  WriteOptional(j, "notify_source", m.notify_source);
}
