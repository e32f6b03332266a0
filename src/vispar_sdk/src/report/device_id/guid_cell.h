#pragma once
// The device GUID cell shared by every process of this program file: 32 bytes of POSIX shared
// memory (state byte: 0 not computed, 255 being computed, 1 ready; 15 reserved bytes; the 16 GUID
// bytes). One process computes while the others wait, then all copy the same bytes.
//
// POSIX shared memory outlives its processes, while the cell of the original lived only as long as
// some process of the program ran. A presence lock restores that: the first live process of the
// program file replaces any cell left over before anyone uses it, and the last one to exit
// removes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ZRMacID {

enum class CellOutcome {
  kComputed,             // this process computed the GUID and published it in the cell
  kCopied,               // another process had computed it
  kComputedAfterWait,    // another process left its computation unfinished past the wait limit
  kComputedWithoutCell,  // no cell could be had, or another process truncated it; computed here
  kFailed,               // the computation failed
};
const char* CellOutcomeName(CellOutcome o);

using GuidGenerator = std::function<bool(uint8_t guid[16])>;

// A computation another process left unfinished is waited for this long, then done here.
constexpr std::chrono::milliseconds kCellWaitLimit{5000};

class SharedGuidCell {
 public:
  // The cell of this program file, mapped and joined once per process; nullptr when it cannot be
  // had. Never destroyed.
  static SharedGuidCell* Get();

  // The cell protocol: claim the computation (0 -> 255) and publish the result (-> 1), or wait for
  // the process that claimed it, at most max_wait, and copy its result. A cell that another
  // process truncates meanwhile is given up (never a SIGBUS): the GUID is then computed here.
  CellOutcome Obtain(uint8_t guid[16], const GuidGenerator& generate,
                     std::chrono::milliseconds max_wait = kCellWaitLimit);

  // Names of the shared-memory object and of the presence lock of this program file.
  static std::string ShmName();
  static std::string PresenceName();

 private:
  explicit SharedGuidCell(uint8_t* bytes) : bytes_(bytes) {}
  uint8_t* bytes_;
};

// The device GUID by the cell protocol (computed here when there is no cell). An empty generator
// means the machine's own inputs and profile (CSeqIDGenerator::Generate).
CellOutcome ObtainDeviceGuid(uint8_t guid[16], const GuidGenerator& generate = {},
                             std::chrono::milliseconds max_wait = kCellWaitLimit);

}  // namespace ZRMacID
