// dxdiag: writes the display-device report of this machine as the Windows diagnostics tool does
// with "/t <file>": the cards of the kernel's DRM class with their PCI names and drivers. The file
// may be a host path or a Windows-form path of the system root ($KESTRIO_SYSROOT).
// Exit code 0 when the report was written, 1 when it could not be, 2 for a bad command line.
#include <cstdio>
#include <string>

#include "platform/graphics/graphics.h"
#include "platform/sysroot/sysroot.h"

namespace {

bool IsWindowsForm(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "/t" || a == "/T") && i + 1 < argc) target = argv[++i];
    else if (a.size() > 2 && (a.compare(0, 2, "/t") == 0 || a.compare(0, 2, "/T") == 0)) target = a.substr(2);
  }
  if (target.empty()) {
    std::fprintf(stderr, "usage: dxdiag /t <report file>\n");
    return 2;
  }
  const std::filesystem::path path = IsWindowsForm(target) ? sysroot::ToNative(target) : std::filesystem::path(target);
  if (!graphics::SaveDisplayReport(path, graphics::ListDisplayCards())) {
    std::fprintf(stderr, "dxdiag: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
