// kdownload: one download through the segmented download kit, for the benchmark scripts.
//   kdownload [-n CONNECTIONS] URL TARGET
// TLS trusts the "ca_bundle" setting (settings.json of the system root, or $KESTRIO_SETTINGS).
// Exit status: the kit's result number.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/download/download.h"

int main(int argc, char** argv) {
  int n = 1;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-n") == 0) {
    n = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: kdownload [-n CONNECTIONS] URL TARGET\n");
    return 2;
  }
  download::SegmentedDownloader kit;
  if (!kit.setThreadNum(n)) {
    std::fprintf(stderr, "kdownload: %d connections is outside 1..100\n", n);
    return 2;
  }
  auto future = kit.start(argv[i], argv[i + 1], nullptr, nullptr, nullptr);
  const int result = future.get();
  if (result != download::kSuccessed)
    std::fprintf(stderr, "kdownload: result %d (%s)\n", result, download::ResultName(result));
  return result;
}
