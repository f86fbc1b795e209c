/*
 * Builds a throwaway PKI in memory with OpenSSL. CertAuthority::Create makes a self-signed
 * authority certificate, and Issue makes leaf certificates signed by it. Both go through
 * MakeCertificate, which returns the certificate and a fresh P-256 key as PEM text. The authority
 * is kept only as PEM and is parsed again on each Issue. WriteTextFile stores such text for
 * servers that read certificates from files.
 */
#include "tools/fake-platform/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <vector>

namespace lumora::fakeplatform {

namespace {

// Deleter for the unique_ptr aliases below, choosing OpenSSL's matching free function by pointer
// type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Copies the memory BIO's contents; the BIO keeps its own buffer.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer in the context lets "keyid" take the authority key identifier from the issuer's
  // subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for common_name (and the further DNS names more_names) over a fresh key, signed
// by issuer (self-signed when null).
Result<KeyPair> MakeCertificate(const std::string& common_name, const KeyPair* issuer,
                                bool is_authority,
                                const std::vector<std::string>& more_names = {}) {
  // Atomic so that certificates made on any thread in one process get distinct serial numbers.
  static std::atomic<long> serial{1};
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return Error("cannot make a key");

  KeyPtr issuer_key;
  CertPtr issuer_cert;
  if (issuer) {
    BioPtr kb(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())));
    BioPtr cb(BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!issuer_key || !issuer_cert) return Error("cannot read the issuer");
  }
  // Without an issuer, the new certificate and key sign themselves.
  X509* signer_cert = issuer ? issuer_cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer ? issuer_key.get() : key.get();

  // The version field counts from zero, so 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour in the past until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));

  // Every certificate gets a subject key identifier, so a leaf's "keyid" always finds one in its
  // authority.
  bool ok = AddExtension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (is_authority) {
    ok = ok && AddExtension(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // For example, "a" with more_names {"b"} gives "DNS:a,DNS:b".
    std::string san = "DNS:" + common_name;
    for (const std::string& n : more_names) san += ",DNS:" + n;
    ok = ok && AddExtension(cert.get(), signer_cert, NID_authority_key_identifier, "keyid");
    ok = ok && AddExtension(cert.get(), signer_cert, NID_basic_constraints, "CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer_cert, NID_subject_alt_name, san.c_str());
    // Both usages, so the same kind of leaf serves a TLS server or a client certificate for mutual
    // TLS.
    ok = ok && AddExtension(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!ok || X509_sign(cert.get(), signer_key, EVP_sha256()) == 0)
    return Error("cannot sign a certificate");

  BioPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_out.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return Error("cannot write a certificate");
  // The certificate PEM comes first, then the key PEM.
  return KeyPair{BioText(cert_out.get()), BioText(key_out.get())};
}

}  // namespace

Result<CertAuthority> CertAuthority::Create(const std::string& common_name) {
  auto self = MakeCertificate(common_name, nullptr, true);
  if (!self) return self.error();
  CertAuthority ca;
  ca.self_ = std::move(*self);
  return ca;
}

Result<KeyPair> CertAuthority::Issue(const std::string& dns_name,
                                     const std::vector<std::string>& more_names) const {
  return MakeCertificate(dns_name, &self_, false, more_names);
}

Error WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, so an error from either the write or the close is reported.
  if (!out) return Error("cannot write " + path);
  return {};
}

}  // namespace lumora::fakeplatform
