// The channel block at the end of the installer file, its JSON settings and the command line.
// The first byte picks the input: 0 the raw file tail, 1 a payload wrapped in a valid trailer (so
// the JSON reader is reached past the digest), 2 NUL-separated command-line arguments.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/utils/codec.h"
#include "global_config.h"

namespace {

std::string Trailer(const std::string& payload) {
  std::string t(40, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  t[0] = static_cast<char>(3828 & 0xff);
  t[1] = static_cast<char>(3828 >> 8);
  for (int i = 0; i < 4; ++i) t[2 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  const std::string md5 = utils::TextMd5(payload);
  t.replace(6, 32, md5.substr(0, 32));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 2) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == '\0') {
        args.push_back(body.substr(start, i - start));
        start = i + 1;
      }
    }
    (void)ParseCommandLineOptions(args);
    return 0;
  }
  const std::string file = mode == 0 ? body : "MZ" + body + Trailer(body);
  const int fd = ::memfd_create("channel", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
    if (std::optional<std::string> text = ReadChannelBlock("/proc/self/fd/" + std::to_string(fd))) {
      InstallConfig config;
      std::string error;
      (void)ParseInstallConfig(*text, &config, &error);
    }
  }
  ::close(fd);
  return 0;
}
