/*
 * Builds a throwaway certificate authority by running the openssl command, and issues server
 * certificates from it. The constructor makes the folder, the CA key and the self-signed
 * certificate, which every later issue reads from disk. Each openssl run is waited for, and a
 * failing one becomes an exception carrying its output.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace kestrio::test {

namespace {

// Runs openssl from argv (no shell); its messages go to a log in the CA folder.
void RunOpenssl(const fs::path& dir, std::vector<std::string> args) {
  // The program name becomes args[0], so args[1] in the error text below is the subcommand, such
  // as "req".
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::path log = dir / "openssl.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: descriptor 1 must already point at the log when 2 is copied from it.
  // The log is truncated on each run, so it holds the latest messages only.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno.
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot run openssl");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    throw std::runtime_error("openssl " + args[1] + " failed: " + ss.str());
  }
}

}  // namespace

TestCa::TestCa() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrio-ca-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a CA folder");
  dir_ = tmpl;
  cert_ = dir_ / "ca.pem";
  key_ = dir_ / "ca.key";
  // The random 24-bit start makes CA names differ between runs and leaves ample room for counting
  // up.
  serial_ = std::random_device{}() & 0xffffff;
  RunOpenssl(dir_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj",
                    "/CN=Kestrio Test CA " + std::to_string(serial_), "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

// Calling this again with the same name overwrites the earlier files.
TestCa::KeyPair TestCa::IssueServerCert(const std::string& name) {
  KeyPair kp{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  fs::path csr = dir_ / (name + ".csr");
  fs::path ext = dir_ / (name + ".ext");
  {
    // The inner scope closes the stream, which flushes the extensions before openssl reads them.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  RunOpenssl(dir_, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", kp.key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
  // The serial is raised before use: a CA numbered 41 issues 42, then 43.
  RunOpenssl(dir_, {"x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
                    "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile", ext.string(), "-out",
                    kp.cert.string()});
  return kp;
}

}  // namespace kestrio::test
