/*
 * Makes a small certificate chain with OpenSSL and writes it as PEM files. The constructor creates
 * a self-signed authority, whose key and certificate stay in memory; issue() then signs a fresh
 * server key's certificate with them. Both follow the same order: build the certificate, add
 * extensions, sign, write. Failures that are checked go through fail(), which throws.
 */
#include "support/tls_authority.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenlo_tools::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "";
  // Takes the oldest error off OpenSSL's queue, so the text names the first failure still recorded
  // there.
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(fmt::format("OpenSSL: {}: {}", what, reason));
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext stores a copy and -1 appends it, so the extension is still owned here and is
  // freed on both paths.
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
    X509_EXTENSION_free(extension);
    fail("cannot add the extension " + value);
  }
  X509_EXTENSION_free(extension);
}

// A certificate of `key` named `common_name`, valid for a day from an hour ago
// (or, `expired`, until a day ago), issued by `issuer` (itself when null).
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer,
              bool expired) {
  Cert cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("cannot make a certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  const long day = 24 * 3600;
  // Offsets are seconds from now. An expired certificate runs from -172800 to -86400, so its start
  // still precedes its end.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : day);
  // This pointer belongs to the certificate, so adding an entry changes it in place. The name must
  // be filled in before it is copied as the issuer of a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("cannot set the public key");
  return cert;
}

// Writes the certificate if there is one, otherwise the key without a passphrase. The file is
// closed before the result is checked, so a failed write does not leak it.
void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(file.c_str(), "w");
  if (out == nullptr) fail("cannot write " + file.string());
  const int written =
      cert != nullptr ? PEM_write_bio_X509(out, cert)
                      : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  if (written != 1) fail("cannot write " + file.string());
}

}  // namespace

struct TlsAuthority::Impl {
  Key key;
  Cert cert;
  // The authority itself uses serial 1.
  long next_serial = 2;
};

TlsAuthority::TlsAuthority(const std::filesystem::path& dir)
    : m_impl(std::make_unique<Impl>()),
      m_dir(dir),
      m_cert_file(dir / "authority.pem"),
      m_cert_dir(dir / "authorities") {
  // Also creates `dir`, the parent of this directory, where the PEM files go.
  std::filesystem::create_directories(m_cert_dir);
  m_impl->key = new_key();
  m_impl->cert = new_cert(m_impl->key.get(), "Quenlo test authority", 1, nullptr, false);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The authority is both issuer and subject here. Its key identifier is a hash of the public key,
  // which new_cert has already set.
  X509V3_set_ctx(&ctx, m_impl->cert.get(), m_impl->cert.get(), nullptr, nullptr, 0);
  add_extension(m_impl->cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(m_impl->cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(m_impl->cert.get(), ctx, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's size, and 0 on failure.
  if (X509_sign(m_impl->cert.get(), m_impl->key.get(), EVP_sha256()) == 0) {
    fail("cannot sign the authority");
  }
  write_pem(m_cert_file, m_impl->cert.get(), nullptr);
  // OpenSSL finds authorities in a directory by file name: the subject hash in eight hex digits,
  // then a counter for names with equal hashes, here 0.
  write_pem(m_cert_dir / fmt::format("{:08x}.0", X509_subject_name_hash(m_impl->cert.get())),
            m_impl->cert.get(), nullptr);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
TlsAuthority::~TlsAuthority() = default;

TlsServerFiles TlsAuthority::issue(const std::string& stem, const std::vector<std::string>& names,
                                   bool expired) {
  const Key key = new_key();
  // Each call takes a new serial, since issuer and serial together identify a certificate. Files
  // are named by `stem`, so reusing one overwrites the earlier pair.
  const Cert cert = new_cert(key.get(), stem, m_impl->next_serial++, m_impl->cert.get(), expired);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer first, then subject: the authority key identifier added below is read from the issuer's
  // certificate.
  X509V3_set_ctx(&ctx, m_impl->cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string alt_names;
  for (const std::string& name : names) alt_names += (alt_names.empty() ? "" : ",") + name;
  add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ctx, NID_subject_alt_name, alt_names);
  add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), m_impl->key.get(), EVP_sha256()) == 0) fail("cannot sign " + stem);
  const TlsServerFiles files{m_dir / (stem + ".pem"), m_dir / (stem + ".key")};
  write_pem(files.cert, cert.get(), nullptr);
  write_pem(files.key, nullptr, key.get());
  return files;
}

}  // namespace quenlo_tools::testing
