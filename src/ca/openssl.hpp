// Small value types over OpenSSL 3 for keys, certificates and certificate
// requests, plus PEM, SHA-256 and random bytes. OpenSSL's own headers stay in
// openssl.cpp; the handles here are shared and immutable once built, so they
// copy cheaply and may be read from any thread.
//
// Byte strings (DER, digests, random bytes) travel as std::string. Times are
// Unix seconds. Errors carry OpenSSL's error queue as their text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct evp_pkey_st;
struct x509_st;
struct X509_req_st;

namespace kelvra::ca {

// One PEM block: its type ("CERTIFICATE", "EC PRIVATE KEY", ...), its bytes
// and the header lines ("Proc-Type: ...") between the BEGIN line and the
// data, as they stood (empty when it has none).
struct PEMBlock {
  std::string type;
  std::string der;
  std::string headers;
};

// Encodes one block, without headers.
std::string EncodePEM(std::string_view type, std::string_view der);
// The first block of a text, skipping anything before it; false when there is none.
bool DecodePEM(std::string_view text, PEMBlock& out);
// Every block of a text, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text);

// SHA-256 of data: 32 raw bytes.
std::string SHA256(std::string_view data);
// Lowercase hexadecimal of raw bytes.
std::string HexLower(std::string_view bytes);
// n bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);
// Compares two texts in time independent of where they differ (equal
// lengths are required for a match).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Canonical text of an IP address (IPv4 dotted, IPv6 in RFC 5952 form) from
// its 4 or 16 raw bytes.
std::string IPText(std::string_view raw);
// The raw bytes (4 or 16) of an address text without zone; false when it is
// not an address.
bool ParseIP(std::string_view text, std::string& raw);

enum class ExtKeyUsage { ServerAuth, ClientAuth };

class Certificate;

// A private key (and its public half).
class PrivateKey {
 public:
  PrivateKey() = default;
  // A new ECDSA key on NIST P-256.
  static base::Result<PrivateKey> GenerateP256();
  // An EC private key in SEC 1 (RFC 5915) DER.
  static base::Result<PrivateKey> FromSEC1(std::string_view der);
  // A private key in PKCS#8 DER, of any algorithm.
  static base::Result<PrivateKey> FromPKCS8(std::string_view der);
  // An RSA private key in PKCS#1 DER.
  static base::Result<PrivateKey> FromPKCS1(std::string_view der);
  // The key of a PEM text ("EC PRIVATE KEY", "PRIVATE KEY").
  static base::Result<PrivateKey> FromPEM(std::string_view pem);

  bool Valid() const { return key_ != nullptr; }
  // SEC 1 DER of an EC key.
  base::Result<std::string> SEC1() const;
  // The public key as SubjectPublicKeyInfo DER.
  std::string PublicDER() const;
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend class Certificate;
  friend class CertRequest;
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> k) : key_(std::move(k)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// What the subject and the alternative names of a request or certificate say.
struct Names {
  std::string common_name;
  std::vector<std::string> organisations;
  std::vector<std::string> units;  // organisational units, in order
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // canonical text
};

// A parsed PKCS#10 certificate request.
class CertRequest {
 public:
  CertRequest() = default;
  static base::Result<CertRequest> FromDER(std::string_view der);
  // The first PEM block of the text, whatever its type.
  static base::Result<CertRequest> FromPEM(std::string_view pem);
  // A request for `names` (common name, units, DNS names, addresses),
  // signed with key using ECDSA and SHA-256.
  static base::Result<CertRequest> Build(const PrivateKey& key, const Names& names);

  std::string DER() const;
  // Checks the request's signature with its own public key.
  base::Result<void> VerifySignature() const;
  // Subject and requested alternative names (DNS and IP only).
  Names GetNames() const;
  base::Result<PrivateKey> PublicKey() const;
  X509_req_st* get() const { return req_.get(); }

 private:
  explicit CertRequest(std::shared_ptr<X509_req_st> r) : req_(std::move(r)) {}
  std::shared_ptr<X509_req_st> req_;
};

// What a new certificate carries.
struct CertTemplate {
  std::string serial;  // big-endian magnitude
  Names subject;       // common name, organisations, units; dns and ips become alternative names
  int64_t not_before = 0;
  int64_t not_after = 0;
  // Key usage bits.
  bool digital_signature = false, key_encipherment = false, cert_sign = false, crl_sign = false;
  // Basic constraints CA:TRUE with this path length; no extension when false.
  bool is_ca = false;
  int max_path_len = 0;
  std::vector<ExtKeyUsage> ext_key_usage;
};

// A parsed X.509 certificate.
class Certificate {
 public:
  Certificate() = default;
  static base::Result<Certificate> FromDER(std::string_view der);
  // The first PEM block of the text, whatever its type.
  static base::Result<Certificate> FromPEM(std::string_view pem);
  // Shares an OpenSSL certificate (its reference count is raised).
  static Certificate FromX509(x509_st* c);
  // Builds and signs a certificate for `public_key`. With no issuer the
  // certificate is self-signed (issuer = its own subject).
  static base::Result<Certificate> Sign(const CertTemplate& tmpl, const PrivateKey& public_key,
                                        const Certificate* issuer, const PrivateKey& signer);

  bool Valid() const { return cert_ != nullptr; }
  std::string DER() const;
  std::string PEM() const { return EncodePEM("CERTIFICATE", DER()); }
  Names GetNames() const;
  // The public key as SubjectPublicKeyInfo DER; empty when it cannot be
  // encoded.
  std::string PublicDER() const;
  // The serial as lowercase hexadecimal without leading zeros ("0" for zero).
  std::string SerialHex() const;
  int64_t NotBefore() const;
  int64_t NotAfter() const;
  // Standard host-name verification: DNS names, or the IP addresses for an
  // address literal.
  bool VerifyHostname(std::string_view host) const;
  // Whether key is the private half of this certificate's public key.
  bool MatchesKey(const PrivateKey& key) const;
  x509_st* get() const { return cert_.get(); }

 private:
  explicit Certificate(std::shared_ptr<x509_st> c) : cert_(std::move(c)) {}
  std::shared_ptr<x509_st> cert_;
};

// Verifies `leaf` against a pool holding only `roots`, with `intermediates`
// as untrusted helpers, for `purpose` at Unix time `at` (0: now). No host
// name is checked. The error names OpenSSL's reason ("x509: certificate
// signed by unknown authority" for a foreign chain).
base::Result<void> VerifyChain(const Certificate& leaf, const std::vector<Certificate>& intermediates,
                               const std::vector<Certificate>& roots, ExtKeyUsage purpose, int64_t at = 0);

}  // namespace kelvra::ca
