// The node's side of the certificate service: enrolment with a join token
// (`Join`), renewal with the current certificate (`Renew`), and reading back
// what is stored in the node certificate directory:
//
//   node.key  the node's ECDSA P-256 key, "EC PRIVATE KEY" (0600)
//   node.crt  the certificate as the CA sent it (0644)
//   ca.crt    the CA's root as the CA sent it (0644)
//
// Join and Renew take an exclusive flock on "<dir>/.enrol.lock" for the whole
// exchange, so two enrolments never mix a key of one with a certificate of
// the other; each file is replaced atomically with its final mode, the key
// and the CA first and node.crt last, so node.crt always matches node.key
// once written. A failure before the CA's answer parses writes nothing. A
// CA that paces the caller (429 with Retry-After) is asked again after the
// wait it names, while the waits come to 30 s at most.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"

namespace kelvra::ca {

struct JoinResult {
  std::string CN;
  std::string CertPath;
  std::string KeyPath;
  std::string CAPath;
  base::Time NotAfter;
  base::Time RenewAt;
  std::vector<std::string> Notes;  // the CA's notes on the certificate (JoinResponse)
};

// The wire records of the CA protocol.
struct JoinRequest {
  std::string Token;
  std::string CSR;
};
KV_RECORD(JoinRequest, KV_FIELD(Token, R"(json:"token")"), KV_FIELD(CSR, R"(json:"csr")"));

struct RenewRequest {
  std::string CSR;
};
KV_RECORD(RenewRequest, KV_FIELD(CSR, R"(json:"csr")"));

struct JoinResponse {
  std::string Cert;
  std::string CA;
  std::string NotAfter;
  std::string RenewAt;
  // What the caller should know of the certificate: each address of the
  // request left out of it, and how to have it named. Absent when none.
  std::vector<std::string> Notes;
};
KV_RECORD(JoinResponse, KV_FIELD(Cert, R"(json:"cert")"), KV_FIELD(CA, R"(json:"ca")"),
          KV_FIELD(NotAfter, R"(json:"not_after")"), KV_FIELD(RenewAt, R"(json:"renew_at")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"));

struct caErrorBody {
  std::string Code;
  std::string Message;
};
KV_RECORD(caErrorBody, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(Message, R"(json:"message")"));
struct caError {
  caErrorBody Error;
};
KV_RECORD(caError, KV_FIELD(Error, R"(json:"error")"));

// The length of the pin a join token carries; a shorter one is refused.
inline constexpr size_t kPinDigits = 16;

// Enrols with the CA at host (name or address, no port; port 0 is 9443).
base::Result<JoinResult> Join(const std::string& ca_host, int port, const std::string& token, const std::string& dir,
                              const std::string& common_name, const std::vector<std::string>& addresses);
// Renews against the CA at "host:port" (an IPv6 host bracketed or not).
base::Result<JoinResult> Renew(const std::string& dir, const std::string& ca_address);

base::Result<Certificate> LoadNodeCert(const std::string& dir);
base::Result<std::string> TrustedCAFingerprint(const std::string& dir);
std::string CertFingerprint(const Certificate& cert);

// The pinning check Join installs: the last certificate presented is the CA
// and its fingerprint must begin with `pin`; the first must verify against it.
base::Error pinnedClient(const std::string& pin, const std::vector<Certificate>& presented);

}  // namespace kelvra::ca
