// The collection run and its packing with the archive kit.
#include "common/feedback/diagnosis.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/feedback/diagnosis_internal.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/folders.h"
#include "platform/archive/archive.h"

namespace diagnosis {

using detail::CopyRegularFileAt;
using detail::Native;
using detail::OpenFolder;
using detail::RemoveWithRetries;
using detail::UniqueFd;

namespace {

constexpr const char* kFolderName = "KestrioDiagnosis";
constexpr const char* kLockName = "KestrioDiagnosis.lock";

// The lock of the collection folder, for every process of the user: a lock file next to the
// folder, held with flock for the whole run and removed at its end (nothing of a run stays). A
// waiter that finally holds a file already removed (or replaced) by the run before it starts over
// on the current one.
class CollectionLock {
 public:
  explicit CollectionLock(int dir) : dir_(dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      UniqueFd fd(::openat(dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
      if (!fd) {
        KLOG("diagnosis lock {} cannot be opened: errno {}", kLockName, errno);
        return;
      }
      struct stat held {};
      if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
        KLOG("diagnosis lock {} is not a file of ours, not used", kLockName);
        return;
      }
      while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
          KLOG("diagnosis lock {} cannot be taken: errno {}", kLockName, errno);
          return;
        }
      }
      struct stat now {};
      if (::fstatat(dir, kLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
          now.st_ino == held.st_ino) {
        fd_ = std::move(fd);
        return;
      }
    }
    KLOG("diagnosis lock {} keeps changing, not taken", kLockName);
  }
  ~CollectionLock() {
    if (fd_) ::unlinkat(dir_, kLockName, 0);  // before the unlock: a waiter then sees it is gone
  }
  CollectionLock(const CollectionLock&) = delete;
  CollectionLock& operator=(const CollectionLock&) = delete;
  bool held() const { return static_cast<bool>(fd_); }

 private:
  int dir_;
  UniqueFd fd_;
};

}  // namespace

bool CollectDiagnosis(const std::u16string& archive_path, const std::vector<std::u16string>& extra_files) {
  // Runs share the collection folder: one at a time, here and in the user's other processes.
  std::lock_guard<std::mutex> lk(detail::CollectionMutex());
  PathsConfig& paths = PathsConfig::Instance();
  const fs::path archive = Native(archive_path);
  std::error_code ec;
  fs::create_directories(archive.parent_path(), ec);
  const UniqueFd temp = OpenFolder(archive.parent_path());
  if (!temp) {
    KLOG("diagnosis folder {} cannot be opened: errno {}", archive.parent_path().string(), errno);
    return false;
  }
  const CollectionLock lock(temp.get());
  if (!lock.held()) return false;
  RemoveWithRetries(archive);
  const fs::path folder = archive.parent_path() / kFolderName;
  RemoveWithRetries(folder);
  UniqueFd out;
  if (::mkdirat(temp.get(), kFolderName, 0700) == 0) out = detail::OpenFolderAt(temp.get(), kFolderName);
  if (!out) {
    KLOG("collection folder {} cannot be made: errno {}", folder.string(), errno);
    return false;
  }

  detail::WriteDiagnosisLogAt(out.get());
  detail::ExportEventLogsAt(out.get());
  detail::CollectSetupLogsAt(out.get());
  detail::CollectEngineLogsAt(Native(paths.ComponentRootDir(ComponentType::kStore)), out.get());
  detail::CollectLogsAt("[quor]", Native(paths.ComponentDir(ComponentType::kBox)) / "logs", out.get());
  detail::CollectLogsAt("[image]", Native(paths.ComponentDir(ComponentType::kImage)) / "logs", out.get());
  detail::CollectLogsAt("[evk]", Native(paths.DataAppDir()) / "logs", out.get());
  detail::CollectTempLogsAt(out.get());
  const fs::path user_temp = Native(utils::GetTempFolder());
  detail::CollectLogsAt("[render]", user_temp / "AndroidEmulator", out.get());
  detail::CollectLogsAt("[qlix]", Native(paths.DataPath()) / "qlix_data" / "log", out.get());
  detail::CollectLogsAt("[cloud_sdk]", user_temp / "drel_cgsdk", out.get());

  // Extra files: regular files under 50 MiB, as they were when opened; failures are skipped.
  for (const std::u16string& extra : extra_files) {
    const fs::path p = Native(extra);
    const UniqueFd dir = OpenFolder(p.parent_path().empty() ? fs::path(".") : p.parent_path());
    if (!dir) continue;
    CopyRegularFileAt(dir.get(), p.filename().c_str(), out.get(), p.filename().string(), kMaxExtraFileBytes - 1);
  }

  fs::path engine = Native(paths.ComponentDir(ComponentType::kStore)) / "7za.dll";
  if (!fs::exists(fs::symlink_status(engine, ec))) engine = Native(paths.TempSubDir(TempDirKind::kInstallResources)) / "7za.dll";

  bool packed = false;
  try {
    const archive::ArchiveKit kit = archive::ArchiveKit::Load(engine.string());
    std::vector<std::string> files;
    fs::directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
      std::error_code sec;
      if (fs::symlink_status(it->path(), sec).type() == fs::file_type::regular) files.push_back(it->path().string());
      it.increment(ec);
    }
    std::sort(files.begin(), files.end());
    kit.Pack7z(files, archive.string());
    packed = true;
  } catch (const std::exception&) {
    // The result tells; a failed packing leaves no archive behind.
    RemoveWithRetries(archive);
  }
  RemoveWithRetries(folder);
  return packed;
}

}  // namespace diagnosis
