// The two answers kept in the registry: the Android image's disc type and the security-product
// sum. Each is computed once per process on a detached thread; readers get what is stored.
#include <atomic>
#include <mutex>
#include <thread>

#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "env/machine_probes.h"
#include "platform/process/thread.h"

namespace env {

namespace {

constexpr std::u16string_view kVdiValue = u"VDIImageDiscType";
constexpr std::u16string_view kSecurityValue = u"SecuritySoftwareType";

std::atomic<int32_t> g_vdi_disc_type{-1};
std::once_flag g_vdi_thread_once;
std::atomic<int32_t> g_security_type{-1};
std::once_flag g_security_thread_once;

std::u16string ProductKey() { return PathsConfig::Instance().RegKey(ComponentType::kOther); }

void Store(std::u16string_view name, int64_t value) {
  utils::RegWriteQword(registry::HKEY_LOCAL_MACHINE, ProductKey(), name, static_cast<uint64_t>(value));
}

// Present: its low 32 bits, cached for the process. Absent (or of another type): 0, not cached.
int32_t ReadCached(std::atomic<int32_t>& cache, std::u16string_view name) {
  const int32_t cached = cache.load();
  if (cached != -1) return cached;
  auto v = utils::RegReadQword(registry::HKEY_LOCAL_MACHINE, ProductKey(), name);
  if (!v) return 0;
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(*v));
  cache.store(low);
  return low;
}

// Starts `work` on a detached thread. It uses only the registry and the path layout, which live
// until the process ends; nothing it throws leaves the thread.
void StartDetached(void (*work)()) {
  try {
    process::StartThread([work] {
      try {
        work();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread could be made: the stored value of an earlier run stays the answer.
  }
}

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

void ComputeVdiImageDiscType() {
  FixedDriveMap map;
  map.FindSsdDrive(false);
  int64_t on_ssd = 0;
  const auto& ssd = map.ssd_letters();
  if (!ssd.empty()) {
    const std::u16string dir = PathsConfig::Instance().ComponentDir(ComponentType::kImage);
    // The folder's root name is its drive letter and colon; anything else has none.
    if (dir.size() >= 2 && dir[1] == u':') {
      const char16_t drive = FoldAscii(dir[0]);
      for (char16_t letter : ssd)
        if (FoldAscii(letter) == drive) on_ssd = 1;
    }
  }
  Store(kVdiValue, on_ssd);
}

int32_t GetVdiImageDiscType() {
  if (const int32_t cached = g_vdi_disc_type.load(); cached != -1) return cached;
  std::call_once(g_vdi_thread_once, [] { StartDetached(&ComputeVdiImageDiscType); });
  return ReadCached(g_vdi_disc_type, kVdiValue);
}

void ComputeSecuritySoftwareType() { Store(kSecurityValue, SumSecurityFlags(QueryAntivirusNames())); }

int32_t GetSecuritySoftwareType() {
  if (const int32_t cached = g_security_type.load(); cached != -1) return cached;
  if (ContainsIgnoreCase(utils::GetExeFileName(), u"KestrioStore"))
    std::call_once(g_security_thread_once, [] { StartDetached(&ComputeSecuritySoftwareType); });
  return ReadCached(g_security_type, kSecurityValue);
}

}  // namespace env
