#include "vispar_sdk/src/report/device_id/guid_cell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"
#include "vispar_sdk/src/report/utils/process_presence.h"

namespace ZRMacID {

namespace {

constexpr size_t kCellSize = 32;
constexpr size_t kGuidOffset = 16;
constexpr uint8_t kNotComputed = 0;
constexpr uint8_t kComputing = 255;
constexpr uint8_t kReady = 1;

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free,
              "the state byte is shared between processes");

// Processes share the cell when they run the same program file.
std::string ProgramTag() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  std::string id = ec ? std::string("unknown") : exe.string();
  return Md5Hex(id).substr(0, 16);
}

uint8_t* MapCell(const std::string& name) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A segment of another user is not ours to trust.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return nullptr;
  }
  if (static_cast<size_t>(st.st_size) < kCellSize && ::ftruncate(fd, kCellSize) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kCellSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Names fixed when the cell is first used; kept for the exit handler, which must not depend on
// objects that static destruction may already have destroyed.
const std::string* g_shm_name = nullptr;
const std::string* g_presence_name = nullptr;

// The last process of the program file takes the cell's name away with it, as the original's
// cell ended with its last process. (A killed process leaves it; the next first process removes
// it before making a new one.)
void RemoveCellIfLast() {
  utils::LeavePresenceIfLast("Global", *g_presence_name, [] { ::shm_unlink(g_shm_name->c_str()); });
}

bool GenerateHere(uint8_t guid[16], const GuidGenerator& generate) {
  if (generate) return generate(guid);
  CSeqIDGenerator gen;
  return gen.Generate(guid);
}

}  // namespace

const char* CellOutcomeName(CellOutcome o) {
  switch (o) {
    case CellOutcome::kComputed: return "computed";
    case CellOutcome::kCopied: return "copied";
    case CellOutcome::kComputedAfterWait: return "computed-after-wait";
    case CellOutcome::kComputedWithoutCell: return "computed-without-cell";
    case CellOutcome::kFailed: return "failed";
  }
  return "failed";
}

std::string SharedGuidCell::ShmName() {
  return "/kestrio-" + sysroot::NamespaceTag() + "-ZRGuid-" + ProgramTag();
}

std::string SharedGuidCell::PresenceName() { return "ZRGuid-" + ProgramTag(); }

SharedGuidCell* SharedGuidCell::Get() {
  static SharedGuidCell* cell = []() -> SharedGuidCell* {
    g_shm_name = new std::string(ShmName());
    g_presence_name = new std::string(PresenceName());
    const std::string& name = *g_shm_name;
    uint8_t* bytes = nullptr;
    utils::Presence p = utils::JoinPresence("Global", *g_presence_name, [&] {
      // No other process of this program lives: whatever cell is left over is stale. A new one
      // starts zero-filled.
      ::shm_unlink(name.c_str());
      bytes = MapCell(name);
      auto clear = [&] { std::memset(bytes, 0, kCellSize); };
      if (bytes && !process::RunGuarded(clear)) bytes = nullptr;  // truncated at once: no cell
    });
    if (p == utils::Presence::kFailed) return nullptr;
    if (!bytes) bytes = MapCell(name);  // made by the process that came first
    if (!bytes) return nullptr;
    std::atexit(RemoveCellIfLast);
    return new SharedGuidCell(bytes);
  }();
  return cell;
}

CellOutcome SharedGuidCell::Obtain(uint8_t guid[16], const GuidGenerator& generate,
                                   std::chrono::milliseconds max_wait) {
  // Any process of this user can truncate the cell, and touching it then raises SIGBUS: every
  // access is guarded, and a cell that faulted is given up for this call (computed here). The
  // generator itself runs outside the guards.
  uint8_t* const cell = bytes_;
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  for (;;) {
    uint8_t seen = kNotComputed;
    bool claimed = false;
    auto look = [&] {
      std::atomic_ref<uint8_t> state(cell[0]);
      claimed = state.compare_exchange_strong(seen, kComputing, std::memory_order_acq_rel);
      if (!claimed && seen == kReady) std::memcpy(guid, cell + kGuidOffset, 16);
    };
    if (!process::RunGuarded(look)) break;
    if (claimed) {
      uint8_t local[16] = {};
      const bool ok = GenerateHere(local, generate);
      bool published = false;
      auto publish = [&] {
        std::atomic_ref<uint8_t> state(cell[0]);
        if (!ok) {
          state.store(kNotComputed, std::memory_order_release);
          return;
        }
        std::memcpy(cell + kGuidOffset, local, 16);
        state.store(kReady, std::memory_order_release);
        published = true;
      };
      const bool intact = process::RunGuarded(publish);
      if (!ok) return CellOutcome::kFailed;
      std::memcpy(guid, local, 16);
      return intact && published ? CellOutcome::kComputed : CellOutcome::kComputedWithoutCell;
    }
    if (seen == kReady) return CellOutcome::kCopied;
    if (seen != kComputing) {
      // Not a state this protocol writes. Left unfinished (or garbled) by another process:
      // compute here and leave the cell alone, as that process may still be writing it.
      return GenerateHere(guid, generate) ? CellOutcome::kComputedAfterWait : CellOutcome::kFailed;
    }
    // Another process is computing; the original yields the processor until it is done. After a
    // short spin we sleep in 1 ms steps so that a stalled peer does not cost a core.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return GenerateHere(guid, generate) ? CellOutcome::kComputedAfterWait : CellOutcome::kFailed;
    if (now < spin_until) {
      ::sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The cell was truncated under us.
  return GenerateHere(guid, generate) ? CellOutcome::kComputedWithoutCell : CellOutcome::kFailed;
}

CellOutcome ObtainDeviceGuid(uint8_t guid[16], const GuidGenerator& generate,
                             std::chrono::milliseconds max_wait) {
  if (SharedGuidCell* cell = SharedGuidCell::Get()) return cell->Obtain(guid, generate, max_wait);
  return GenerateHere(guid, generate) ? CellOutcome::kComputedWithoutCell : CellOutcome::kFailed;
}

}  // namespace ZRMacID
