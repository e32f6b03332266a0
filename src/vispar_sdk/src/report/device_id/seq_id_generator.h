#pragma once
// The device GUID: MD5 of the machine's adapter address and disk identity, kept in the profile
// "GlobalMgr.db" so that it survives a change of one of its inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vispar_sdk/src/report/device_id/device_probes.h"

namespace ZRMacID {

// The inputs of one computation.
struct DeviceInputs {
  MacAddress mac{};                      // always present
  std::optional<std::string> disk;       // serial + model + firmware
  std::optional<std::string> cpu_brand;
};

// Reads the inputs from the machine.
DeviceInputs GatherInputs(const ProbeRoots& roots = ProbeRoots::Current());

// The chosen adapter address; true when a non-zero one was found.
bool GetPciMacAddress(MacAddress* out, const ProbeRoots& roots = ProbeRoots::Current());
// GetPciMacAddress, else the fixed address 1A-2B-3C-4D-5E-6F. Always true.
bool GetMacAddress(MacAddress* out, const ProbeRoots& roots = ProbeRoots::Current());
// Serial number, model and firmware revision of the first disk that answers; false when none does.
bool GetDiskIdentity(std::string* serial, std::string* model, std::string* firmware,
                     const ProbeRoots& roots = ProbeRoots::Current());

// 12 lower-case hexadecimal digits.
std::string MacToHex(const MacAddress& mac);
// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

// 32 lower-case hexadecimal digits, two per byte in byte order.
std::string GuidToText(const uint8_t guid[16]);

// The application-data folder (Windows-form text) the profile lives under; nullopt when the
// system has none.
std::optional<std::string> ProfileAppDataFolder();

// What a computation did with the profile (for diagnostics and tests).
enum class ProfileUse {
  kNone,       // no profile could be opened or created
  kReused,     // the stored GUID was taken; the file was left as it was
  kRewritten,  // a GUID was computed and the file written
  kWriteFailed,
};

// The computation on given inputs with the profile under appdata (Windows-form folder text;
// nullopt: no profile). Writes the GUID bytes; always true.
bool GenerateFrom(const DeviceInputs& inputs, const std::optional<std::string>& appdata,
                  uint8_t guid[16], ProfileUse* use = nullptr);

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator();
  // The machine's inputs and the user's profile; true when guid holds the GUID.
  bool Generate(uint8_t guid[16]);
};

}  // namespace ZRMacID
