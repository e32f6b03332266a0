#pragma once
// The JSON payloads that the installer exchanges with its peers over IPC.
//
// Reading rules shared by all of them: an integer accepts any JSON number (a fractional number is
// truncated toward zero; out of range is an error), a string only a string, a boolean only a
// boolean; a missing required key or a value of another type raises the JSON library's error.
// Optional keys are written only when set.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Payload of message 50001: an app's install state, sent by the store client.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  bool is_installing_engine = false;
  // Present with their defaults before reading, so a record read without them still has both.
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
};
void from_json(const nlohmann::json& j, InstallerAppInstallState& s);
void to_json(nlohmann::json& j, const InstallerAppInstallState& s);

// Payload of message 50002: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};
void from_json(const nlohmann::json& j, InstallCtrl& c);
void to_json(nlohmann::json& j, const InstallCtrl& c);

// Data of query 50001. Written as {"channel_id": n} when set and as JSON null when unset; read
// from null or from an object that may lack the key.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void from_json(const nlohmann::json& j, QueryStopDownload& q);
void to_json(nlohmann::json& j, const QueryStopDownload& q);

// Payload of message 80001 and the install_state of "install_states.db": one published install
// step. Member names are the JSON keys.
struct InstallProgressMsg {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType;
  std::optional<bool> installing_market;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
};
void from_json(const nlohmann::json& j, InstallProgressMsg& m);
void to_json(nlohmann::json& j, const InstallProgressMsg& m);
