#pragma once
// Self-update: asks the update policy whether a newer installer should run instead of this one,
// downloads it into the private temporary folder (at most "self_update_max_bytes"), checks its
// detached signature against the trusted publisher key (setting "self_update_publisher_key") and
// starts it with self-update switched off. The file is created once and then written, checked,
// made executable and started through its descriptor, never again by its name. Main thread only, during start-up; the two process-wide texts below carry the
// download address and the file path from one step to the next.

#include <string>

#include <nlohmann/json.hpp>

struct DownloaderPolicy {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
};

void from_json(const nlohmann::json& j, DownloaderPolicy& policy);

std::string BuildSelfUpdateBody();

// The policy asks for a newer installer (its download address is kept for Update).
bool IsNeedSelfUpdate();
// The newer installer was downloaded and its signature verified.
bool Update();
// The newer installer was started with "--disable-self-update 1".
bool RunNewInstaller();

// Whether signature (raw bytes) is a valid Ed25519 or RSA-SHA256 signature of the bytes of the
// open file fd (read from its start) under the PEM public key. Any problem (unreadable key or
// file, wrong kind of key) is false, with its reason in *why.
bool VerifyDetachedSignature(int fd, const std::string& signature, const std::string& public_key_pem,
                             std::string* why);

// Process-wide state of the three steps (exposed for tests).
std::string& SelfUpdateDownloadUrl();
std::u16string& SelfUpdateInstallerPath();
