// Throw-away certificates for tests of the TLS transports, made at run time: a certificate
// authority that issues leaf certificates (usable by servers and clients) for a DNS name.
// Keys are EC P-256; certificates are valid from an hour ago for a day.
// Thread-safety: a CertAuthority is immutable once created.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/error.h"

namespace lumora::fakeplatform {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class CertAuthority {
 public:
  static Result<CertAuthority> Create(const std::string& common_name);

  const std::string& cert_pem() const { return self_.cert_pem; }
  // A certificate for dns_name (its common name and first subject alternative name) and the
  // further names more_names ("*.example.test" names every host right under example.test).
  Result<KeyPair> Issue(const std::string& dns_name,
                        const std::vector<std::string>& more_names = {}) const;

 private:
  KeyPair self_;
};

// Writes text to path (replacing it); the error names the path.
Error WriteTextFile(const std::string& path, const std::string& text);

}  // namespace lumora::fakeplatform
