#pragma once
// Wrapper of the maker's device-identity library "vorel.dll", loaded at run time from the
// installer's own folder. Every failure degrades to an empty id; a found id is cached in the
// registry ("V36") and later answered from there without loading the library.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class DeviceIdentity {
 public:
  // Result codes of Load and Init.
  enum Code : int32_t {
    kOk = 0,
    kNoExePath = 1,
    kNoSeparator = 2,
    kMissing = 3,
    kLoadFailed = 4,
    kNoInitExport = 5,
    kInitFailed = 6,
  };

  static DeviceIdentity& Instance();
  // The program uses Instance(); separate objects let tests load several library variants.
  DeviceIdentity();

  // Loads (folder "" = the executable's folder) and initialises with the reporting app key.
  int32_t Init(std::map<std::string, std::string> extra, const std::u16string& folder);
  // Loads the library once; the handle is kept for the life of the process. The file is opened
  // once, not through a link, and loaded only when it is a regular file of root or ours that
  // neither group nor others can write, in a folder others cannot write (unless it is sticky and
  // root's or ours); otherwise kLoadFailed.
  void* Load(int32_t* code, const std::u16string& folder);
  // The id buffer (70 bytes, NUL-terminated; empty when nothing was obtained).
  const char* GetId();

 private:

  bool initialised_ = false;
  std::mutex init_mu_;
  std::mutex id_mu_;
  void* module_ = nullptr;
  std::unique_ptr<char[]> id_;  // 70 bytes
  std::string app_key_;
};

// The device-identity id as UTF-8 text, "" when it cannot be had.
std::string GetDeviceId();
// Whether the component is initialised (tries again after a failure).
bool EnsureDeviceIdentityInit();

// The JSON text of the extra parameters.
std::string MapToJson(const std::map<std::string, std::string>& map);
std::string JsonEscape(const std::string& text);
