#include "support/test_ca.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zonewarden::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addName(X509_NAME* name, std::string_view cn) {
  if (cn.empty()) return;
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0) == 1,
        "subject name");
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key, issued by issuer (null: self-issued).
X509* makeCert(EVP_PKEY* key, std::string_view cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 2);
  X509_set_pubkey(cert, key);
  addName(X509_get_subject_name(cert), cn);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signature"); }

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM");
  // Whatever the umask: the service refuses a loose authority file.
  check(::chmod(path.c_str(), cert != nullptr ? 0644 : 0600) == 0, "chmod");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  long nextSerial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string dir, std::string name) : impl_(new Impl), dir_(std::move(dir)) {
  impl_->key = newKey();
  impl_->cert = makeCert(impl_->key, name + " Test CA", nullptr, 1);
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  sign(impl_->cert, impl_->key);
  caFile_ = dir_ + "/" + name + "-ca.pem";
  writePem(caFile_, impl_->cert, nullptr);

  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, "localhost", impl_->cert, impl_->nextSerial++);
  addExt(cert, impl_->cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  sign(cert, impl_->key);
  server_ = {dir_ + "/" + name + "-server.pem", dir_ + "/" + name + "-server.key"};
  writePem(server_.cert, cert, nullptr);
  writePem(server_.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TestCa::~TestCa() { delete impl_; }

CertFiles TestCa::issueClient(std::string_view fileStem, std::string_view commonName,
                              const std::vector<std::string>& sans) {
  return issue(fileStem, commonName, "clientAuth", sans);
}

CertFiles TestCa::issueServer(std::string_view fileStem, const std::vector<std::string>& sans) {
  return issue(fileStem, "", "serverAuth", sans);
}

CertFiles TestCa::issue(std::string_view fileStem, std::string_view commonName, const char* usage,
                        const std::vector<std::string>& sans) {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, commonName, impl_->cert, impl_->nextSerial++);
  addExt(cert, impl_->cert, NID_ext_key_usage, usage);
  if (!sans.empty()) addExt(cert, impl_->cert, NID_subject_alt_name, joined(sans));
  sign(cert, impl_->key);
  CertFiles out{dir_ + "/" + std::string(fileStem) + ".pem", dir_ + "/" + std::string(fileStem) + ".key"};
  writePem(out.cert, cert, nullptr);
  writePem(out.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace zonewarden::test
