#pragma once
// The diagnosis archive: the installer's own logs, the logs of the engine's components, the system
// journal of the last 72 hours and a text description of the machine, collected into the folder
// "KestrioDiagnosis" next to the archive, packed into a 7z archive with the archive kit, and
// uploaded to the log-upload endpoint.
//
// Collections run one at a time, in the process and across the user's processes (they share the
// one collection folder): a second collection waits for the first, on a lock file next to the
// collection folder. Nothing here follows a symbolic link: the sources are walked by descriptor,
// so a link among them, a folder swapped for a link during the walk, or a link in place of the
// collection folder is never read through. Windows-form paths at the interface; host paths inside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace diagnosis {

namespace fs = std::filesystem;

// Extra files of this size or more are left out.
inline constexpr uint64_t kMaxExtraFileBytes = 52428800;
// A log larger than this is left out, with a log line (a runaway or sparse log would fill the
// temporary folder and hold the collection).
inline constexpr uint64_t kMaxLogFileBytes = 64ull << 20;

// Collects into the folder, packs the regular files directly inside it into archive_path and
// removes the folder. True when the archive was written; only the packing decides.
bool CollectDiagnosis(const std::u16string& archive_path, const std::vector<std::u16string>& extra_files);

// "diagnosis.log" in folder, with CR LF line ends.
void WriteDiagnosisLog(const fs::path& folder);
// "Application.evtx" and "System.evtx" in folder: the journal of the last 72 hours (the user's
// and the system's), from the program of the setting "journal_program" started from argv.
void ExportEventLogs(const fs::path& folder);
// A regular file is offered to CopyLogFile; a folder is walked (without following links) and every
// regular file in it is offered; anything else adds nothing.
void CollectLogs(std::string_view tag, const fs::path& source, const fs::path& folder);
// Copies file to folder as tag + its name when IsLogFileName(name); an existing target is kept
// and a failing copy is skipped. At most the size the file had when it was opened is copied; a
// file over kMaxLogFileBytes is skipped with a log line.
void CopyLogFile(std::string_view tag, const fs::path& folder, const fs::path& file);
// "[kestrio-<name>]" for the "logs" folder of each direct sub-folder of root named as a version.
void CollectEngineLogs(const fs::path& root, const fs::path& folder);
// "[setup-<name>]" for the "logs" folder of every real folder at any depth below the data
// folder's "Component".
void CollectSetupLogs(const fs::path& folder);
// The installer-family logs of the product's temporary folder.
void CollectTempLogs(const fs::path& folder);

// Ends in ".log" or ".xlog", or begins with "logcatd" or "tombstone" (byte-wise, case-sensitive).
bool IsLogFileName(std::string_view name);
// Four groups of decimal digits joined by points ("5.1.2.3"), the whole text.
bool IsVersionString(std::string_view text);

// The machine's CPU load in percent since the previous call of the process (since start-up for
// the first); -1 when the system times cannot be read.
int32_t SystemCpuLoad();

// Posts the archive to "https://<api host>/upload/callback_log?remote_path=<remote>" once, logs a
// failure, and deletes the archive either way. False without a request when there is no archive.
bool Upload(const std::string& remote_path, const std::u16string& archive_path);

}  // namespace diagnosis
