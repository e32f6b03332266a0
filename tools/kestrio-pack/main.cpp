// kestrio-pack: the packaging step of a channel installer. Copies an installer file and appends a
// channel block: the channel JSON, optional NUL padding, and the 40-byte trailer (magic 3828, the
// payload length, the payload's MD5 as 32 hexadecimal digits, a NUL and one byte 1).
//
//   kestrio-pack --in KestrioInstaller.exe --out channel.exe --json '{"channel_id":2999}'
//                [--json-file channel.json] [--pad 13] [--lower-case-digest]
//
// A payload that no installer reads (empty, or over 1 MiB) is refused with exit code 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/utils/codec.h"
#include "common/utils/fd_io.h"

namespace {

// The largest payload an installer reads from its channel block.
constexpr size_t kMaxPayloadBytes = 1u << 20;

// The whole file; false with errno set when it cannot be opened or read.
bool ReadAll(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Appends a channel block to a copy of an installer"};
  std::string in, out, json, json_file;
  uint32_t pad = 0;
  bool lower = false, no_check = false;
  app.add_option("--in", in, "installer file to copy")->required();
  app.add_option("--out", out, "file to write")->required();
  app.add_option("--json", json, "channel JSON text");
  app.add_option("--json-file", json_file, "file holding the channel JSON");
  app.add_option("--pad", pad, "NUL bytes of padding after the JSON")->check(CLI::Range(0u, 1u << 20));
  app.add_flag("--lower-case-digest", lower, "write the MD5 digits in lower case");
  app.add_flag("--no-json-check", no_check, "append the text even when it is not JSON");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    // The first unknown option names the mistake; what follows it may be that option's value.
    const auto extras = app.remaining();
    std::string first = extras.empty() ? "" : extras.front();
    for (const auto& extra : extras) {
      if (extra.rfind("-", 0) == 0) {
        first = extra;
        break;
      }
    }
    std::cerr << "kestrio-pack: " << (first.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") << first
              << " (--help lists the options)\n";
    return 2;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestrio-pack: " << e.what() << "\n";
    return 2;
  }

  const bool has_json = app.count("--json") > 0, has_file = app.count("--json-file") > 0;
  if (has_json == has_file) {
    std::cerr << "kestrio-pack: give exactly one of --json and --json-file\n";
    return 2;
  }
  if (has_json && json.empty()) {
    std::cerr << "kestrio-pack: the channel text of --json is empty\n";
    return 2;
  }
  if (has_file && !ReadAll(json_file, &json)) {
    std::cerr << "kestrio-pack: cannot read " << json_file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!no_check && nlohmann::json::parse(json, nullptr, false).is_discarded()) {
    std::cerr << "kestrio-pack: the channel text is not JSON (use --no-json-check to append it anyway)\n";
    return 2;
  }
  if (json.find('\0') != std::string::npos) {
    std::cerr << "kestrio-pack: the channel text holds a NUL byte\n";
    return 2;
  }
  std::string installer;
  if (!ReadAll(in, &installer)) {
    std::cerr << "kestrio-pack: cannot read " << in << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string payload = json + std::string(pad, '\0');
  // A block with L = 0, or with more than the reader's limit, is refused by every installer.
  if (payload.empty()) {
    std::cerr << "kestrio-pack: the channel payload is empty\n";
    return 2;
  }
  if (payload.size() > kMaxPayloadBytes) {
    std::cerr << "kestrio-pack: the channel payload has " << payload.size() << " bytes, more than the "
              << kMaxPayloadBytes << " a reader accepts\n";
    return 2;
  }
  std::string digest = utils::TextMd5(payload);
  if (lower)
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string trailer;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  trailer.push_back(static_cast<char>(3828 & 0xFF));
  trailer.push_back(static_cast<char>(3828 >> 8));
  for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  trailer += digest;
  trailer.push_back('\0');
  trailer.push_back('\x01');

  // The output is written beside its final name and renamed over it. The temporary file is
  // always a new one (O_EXCL, O_NOFOLLOW): whatever is already at a name, a link planted there
  // included, is left alone and another name is taken.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = out + ".tmp" + (attempt == 0 ? "" : "." + std::to_string(::getpid()) + "." + std::to_string(attempt));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    std::cerr << "kestrio-pack: cannot create " << tmp << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  struct stat st {};
  const bool ok = utils::WriteAll(fd, installer.data(), installer.size()) &&
                  utils::WriteAll(fd, payload.data(), payload.size()) &&
                  utils::WriteAll(fd, trailer.data(), trailer.size()) &&
                  (::stat(in.c_str(), &st) != 0 || ::fchmod(fd, st.st_mode & 07777) == 0);
  if (::close(fd) != 0 || !ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << "kestrio-pack: cannot write " << out << ": " << std::strerror(errno) << "\n";
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
