// A certificate authority made at test time (EC P-256 keys, SHA-256
// signatures), written as PEM files into a directory: the CA certificate, a
// server certificate for 127.0.0.1, ::1 and localhost, and further server
// and client certificates on demand. Failures throw std::runtime_error: a
// test cannot go on without its certificates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zonewarden::test {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestCa {
 public:
  // Creates the authority "<name> Test CA" and its server certificate in
  // dir, with file names starting with name.
  explicit TestCa(std::string dir, std::string name = "test");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caFile() const { return caFile_; }
  const CertFiles& server() const { return server_; }

  // A client certificate (extended key usage clientAuth) with this common
  // name (none when empty) and subject alternative names in OpenSSL's
  // notation, e.g. {"DNS:a.example", "URI:spiffe://x/y", "email:a@b.example"}.
  CertFiles issueClient(std::string_view fileStem, std::string_view commonName,
                        const std::vector<std::string>& sans = {});

  // Another server certificate (extended key usage serverAuth, no common
  // name) for the given subject alternative names, e.g. {"IP:203.0.113.9"}.
  CertFiles issueServer(std::string_view fileStem, const std::vector<std::string>& sans);

 private:
  CertFiles issue(std::string_view fileStem, std::string_view commonName, const char* usage,
                  const std::vector<std::string>& sans);
  struct Impl;
  Impl* impl_;
  std::string dir_;
  std::string caFile_;
  CertFiles server_;
};

}  // namespace zonewarden::test
