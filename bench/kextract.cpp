// Extracts one 7z archive with the installer's archive kit, the way the install stage does: the
// engine descriptor is written out, the kit is loaded from it, then the whole archive is unpacked.
//   bench/kextract ARCHIVE FOLDER
// Driven by bench/extract_vs_7zz.sh, which times it against 7zz and bsdtar.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/archive/archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
    return 2;
  }
  const std::string descriptor = std::string(argv[2]) + ".engine";
  try {
    {
      const auto d = archive::EngineDescriptor();
      std::ofstream out(descriptor, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
      if (!out) throw archive::ArchiveError("cannot write " + descriptor, -1);
    }
    const auto kit = archive::ArchiveKit::Load(descriptor);
    kit.Extract7z(argv[1], argv[2]);
  } catch (const archive::ArchiveError& e) {
    std::fprintf(stderr, "kextract: %s (code %lld)\n", e.what(), static_cast<long long>(e.code));
    std::filesystem::remove(descriptor);
    return 1;
  }
  std::filesystem::remove(descriptor);
  return 0;
}
