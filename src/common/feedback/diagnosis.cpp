// The collection run and its packing with the archive kit.
#include "common/feedback/diagnosis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/feedback/diagnosis_internal.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/folders.h"
#include "platform/archive/archive.h"

namespace diagnosis {

using detail::CopyRegularFile;
using detail::IsRealDirectory;
using detail::Native;
using detail::RemoveWithRetries;

namespace {
constexpr const char* kFolderName = "KestrioDiagnosis";
}  // namespace

// Gathers copies in a work folder beside the archive, packs them and returns true only if the
// packing finished. An earlier archive at the same path is removed first, even when the run then
// fails.
bool CollectDiagnosis(const std::u16string& archive_path, const std::vector<std::u16string>& extra_files) {
  // Runs share the collection folder: one at a time.
  std::lock_guard<std::mutex> lk(detail::CollectionMutex());
  PathsConfig& paths = PathsConfig::Instance();
  const fs::path archive = Native(archive_path);
  RemoveWithRetries(archive);
  const fs::path folder = archive.parent_path() / kFolderName;
  RemoveWithRetries(folder);
  std::error_code ec;
  // The error is not checked here: without the parent folder the mkdir below fails and ends the
  // run.
  fs::create_directories(archive.parent_path(), ec);
  // Unlike create_directories, mkdir fails when the name already exists, so leftovers that
  // outlived the removal above are never packed. Mode 0700 keeps the collected logs to the owner.
  if (::mkdir(folder.c_str(), 0700) != 0 || !IsRealDirectory(folder)) {
    KLOG("collection folder {} cannot be made: errno {}", folder.string(), errno);
    return false;
  }

  WriteDiagnosisLog(folder);
  ExportEventLogs(folder);
  CollectSetupLogs(folder);
  CollectEngineLogs(Native(paths.ComponentRootDir(ComponentType::kStore)), folder);
  CollectLogs("[quor]", Native(paths.ComponentDir(ComponentType::kBox)) / "logs", folder);
  CollectLogs("[image]", Native(paths.ComponentDir(ComponentType::kImage)) / "logs", folder);
  CollectLogs("[evk]", Native(paths.DataAppDir()) / "logs", folder);
  CollectTempLogs(folder);
  const fs::path temp = Native(utils::GetTempFolder());
  CollectLogs("[render]", temp / "AndroidEmulator", folder);
  CollectLogs("[qlix]", Native(paths.DataPath()) / "qlix_data" / "log", folder);
  CollectLogs("[cloud_sdk]", temp / "drel_cgsdk", folder);

  for (const std::u16string& extra : extra_files) {
    const fs::path p = Native(extra);
    std::error_code sec;
    // symlink_status does not follow links, so a link is skipped like a directory or a missing
    // file. A file of exactly kMaxExtraFileBytes is left out too.
    const auto st = fs::symlink_status(p, sec);
    if (sec || st.type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(p, sec);
    if (sec || size >= kMaxExtraFileBytes) continue;
    CopyRegularFile(p, folder / p.filename());
  }

  fs::path engine = Native(paths.ComponentDir(ComponentType::kStore)) / "7za.dll";
  // The store component's copy is preferred, and the install-resources one is the fallback. The
  // fallback is not checked; if loading it throws, the result is false.
  if (!fs::exists(fs::symlink_status(engine, ec))) engine = Native(paths.TempSubDir(TempDirKind::kInstallResources)) / "7za.dll";

  bool packed = false;
  try {
    const archive::ArchiveKit kit = archive::ArchiveKit::Load(engine.string());
    std::vector<std::string> files;
    // The constructor resets ec, so an error left by the engine check above does not stop the
    // loop. The listing is flat: files in subfolders are not packed. A listing error ends the
    // loop, and the files found so far are still packed.
    fs::directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
      std::error_code sec;
      if (fs::symlink_status(it->path(), sec).type() == fs::file_type::regular) files.push_back(it->path().string());
      it.increment(ec);
    }
    // Directory order is unspecified; sorting gives the packer a repeatable one.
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
