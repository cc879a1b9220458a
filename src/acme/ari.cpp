/*
 * Builds the renewal identifier of a certificate from two of its fields, turning each into
 * base64url text and joining them with a dot, and fails with an error when either field is
 * missing.
 */
#include "acme/ari.hpp"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "acme/jws.hpp"

namespace kelvra::acme {

base::Result<std::string> ARICertID(const ca::Certificate& cert) {
  if (!cert.Valid()) return base::Fail(base::New("acme: no certificate to identify"));
  const ASN1_OCTET_STRING* kid = X509_get0_authority_key_id(cert.get());
  if (!kid || ASN1_STRING_length(kid) <= 0)
    return base::Fail(base::New("acme: the certificate has no authority key identifier"));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  if (!serial) return base::Fail(base::New("acme: the certificate has no serial number"));
  // The DER encoding of the INTEGER, without its tag and length octets, keeps
  // the leading zero a positive serial with its top bit set needs.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, so both ways on from here free it. Serial 128
  // encodes as 02 02 00 80: n is 4 and the value kept is 00 80.
  int n = i2d_ASN1_INTEGER(serial, &der);
  if (n <= 2) {
    OPENSSL_free(der);
    return base::Fail(base::New("acme: the certificate's serial number cannot be encoded"));
  }
  std::string_view tlv(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  size_t head = 2;
  // A long-form length such as 0x81 has one more length octet, making head 3.
  if (static_cast<unsigned char>(tlv[1]) & 0x80) head += static_cast<unsigned char>(tlv[1]) & 0x7f;
  std::string value(tlv.substr(head < tlv.size() ? head : tlv.size()));
  // tlv points into der, so value had to be copied first.
  OPENSSL_free(der);
  if (value.empty()) return base::Fail(base::New("acme: the certificate's serial number is empty"));
  std::string key(reinterpret_cast<const char*>(ASN1_STRING_get0_data(kid)), static_cast<size_t>(ASN1_STRING_length(kid)));
  return Base64URL(key) + "." + Base64URL(value);
}

}  // namespace kelvra::acme
