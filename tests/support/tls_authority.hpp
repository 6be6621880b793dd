#pragma once
// A private certificate authority made at run time, and server certificates
// it signs, for tests that speak HTTPS on 127.0.0.1: nothing is read from the
// system or the checkout. Keys are P-256 (quick to make, even under the
// sanitizers).
//
//   TlsAuthority authority(dir / "ca");
//   const TlsServerFiles files = authority.issue("server", {"IP:127.0.0.1"});
//   ... quenlo_fake_service --tls-cert files.cert --tls-key files.key
//   ... SSL_CERT_FILE=authority.cert_file()  or  SSL_CERT_DIR=authority.cert_dir()

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quenlo_tools::testing {

struct TlsServerFiles {
  std::filesystem::path cert;  // the server's certificate (PEM)
  std::filesystem::path key;   // its private key (PEM)
};

class TlsAuthority {
 public:
  // Makes the authority's key and self-signed certificate inside `dir`
  // (created when missing). Throws std::runtime_error when OpenSSL fails.
  explicit TlsAuthority(const std::filesystem::path& dir);
  ~TlsAuthority();
  TlsAuthority(const TlsAuthority&) = delete;
  TlsAuthority& operator=(const TlsAuthority&) = delete;

  // The authority's certificate alone (PEM).
  const std::filesystem::path& cert_file() const { return m_cert_file; }
  // A directory holding that certificate under its subject hash ("1a2b3c4d.0").
  const std::filesystem::path& cert_dir() const { return m_cert_dir; }

  // A server certificate for the subject alternative names `names` ("IP:…",
  // "DNS:…"), written as {stem}.pem and {stem}.key in the authority's
  // directory; with `expired`, its validity ended a day ago.
  TlsServerFiles issue(const std::string& stem, const std::vector<std::string>& names,
                       bool expired = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::filesystem::path m_dir, m_cert_file, m_cert_dir;
};

}  // namespace quenlo_tools::testing
