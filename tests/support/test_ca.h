#pragma once
// A certificate authority for loopback TLS, made at test time with the `openssl` command in a
// private temporary folder of its own (removed with the object).

#include <filesystem>
#include <string>

namespace kestrio::test {

class TestCa {
 public:
  // Makes the CA key and certificate (EC P-256, valid for two days). Throws std::runtime_error
  // with openssl's message when that fails.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM): the bundle a client trusts.
  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& dir() const { return dir_; }

  struct KeyPair {
    std::filesystem::path cert;  // PEM certificate
    std::filesystem::path key;   // PEM private key
  };
  // A server certificate for 127.0.0.1, ::1 and localhost, signed by this CA. `name` picks the
  // file names inside dir(); each call makes a new key.
  KeyPair IssueServerCert(const std::string& name = "server");

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  unsigned serial_ = 1;
};

}  // namespace kestrio::test
