// Stand-in for the archive kit while its implementation is not in this tree: extraction through
// the 7zz program, the engine descriptor check, and resource 103 "CUSTOM" holding the descriptor.
// Linked into the engine tests only when platform/archive has no implementation.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/resources/resources.h"

extern char** environ;

namespace archive {
namespace {
const uint8_t kDescriptor[] = "kestrio archive engine stand-in";
const resources::detail::Registrar kResource(103, "CUSTOM", kDescriptor, kDescriptor + sizeof kDescriptor);
}  // namespace

std::span<const uint8_t> EngineDescriptor() { return {kDescriptor, sizeof kDescriptor}; }

ArchiveKit ArchiveKit::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ArchiveError("engine descriptor missing: " + path, 2);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto want = EngineDescriptor();
  if (!std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()))
    throw ArchiveError("engine descriptor differs: " + path, 22);
  return ArchiveKit();
}

namespace {
// Runs 7zz with args; its standard output goes to `out` when given.
int Run7zz(std::vector<std::string> args, const std::string& out = "") {
  args.insert(args.begin(), "7zz");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "7zz", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

void ArchiveKit::Extract7z(const std::string& archive_path, const std::string& folder) const {
  if (!std::filesystem::exists(archive_path)) throw ArchiveError("Failed to open '" + archive_path + "'", 2);
  // Entries that would leave the folder are refused, as the real kit does.
  const std::string listing = folder + ".listing";
  Run7zz({"l", "-ba", "-slt", archive_path}, listing);
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Path = ", 0) != 0) continue;
    const std::string path = "/" + line.substr(7) + "/";
    if (path.find("/../") != std::string::npos || line.compare(7, 1, "/") == 0)
      throw ArchiveError("Path contains '..'", 22);
  }
  std::filesystem::remove(listing);
  std::filesystem::create_directories(folder);
  const std::string out = "-o" + folder;
  std::vector<std::string> args{"7zz", "x", "-y", "-bd", "-bso0", "-bse0", out, archive_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "7zz", nullptr, nullptr, argv.data(), environ) != 0) throw ArchiveError("no 7zz", -1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ArchiveError("Damaged 7-Zip archive", 84);
}

void ArchiveKit::Pack7z(const std::vector<std::string>&, const std::string&) const {
  throw ArchiveError("packing is not in the stand-in", -1);
}

}  // namespace archive
