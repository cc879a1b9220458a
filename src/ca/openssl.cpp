/*
 * Wraps OpenSSL's keys, certificate requests and certificates, and adds the PEM, digest, random
 * and IP address helpers they need. Parsed or newly made objects go into shared pointers through
 * own, and failures turn into error values through ssl_error, which empties OpenSSL's error queue.
 * Names travel both ways: make_subject and make_alt_names build them for requests and
 * certificates, read_subject and read_alt_names read them back. CertRequest::Build and
 * Certificate::Sign end by parsing their own encoding, and VerifyChain checks a finished
 * certificate against given roots. Functions that fail without ssl_error often clear the queue
 * themselves, so that old messages do not show up in a later error.
 */
#include "ca/openssl.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace kelvra::ca {

namespace {

// The error queue's messages joined by "; ", or the fallback.
base::Error ssl_error(std::string_view what) {
  std::string text(what);
  bool first = true;
  // ERR_get_error removes what it returns, oldest first, so the loop ends with an empty queue and
  // the next error starts clean.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return base::New(std::move(text));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so data must outlive it.
Bio mem_bio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bio_text(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, hence the copy into a string before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// These overloads take over the one reference passed in, so the caller must not free it as well.
// For a borrowed pointer, raise the count first, as FromX509 does.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }
std::shared_ptr<X509> own(X509* c) { return std::shared_ptr<X509>(c, X509_free); }
std::shared_ptr<X509_REQ> own(X509_REQ* r) { return std::shared_ptr<X509_REQ>(r, X509_REQ_free); }

// Subject entries can use several ASN.1 string types; all are converted to UTF-8 here. A value
// that cannot be converted reads as empty.
std::string entry_text(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Organisations and units keep the order of the subject, which matters to callers that take the
// first unit. Other attributes are ignored.
void read_subject(const X509_NAME* name, Names& out) {
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    if (nid == NID_commonName) out.common_name = entry_text(e);  // the last one wins
    else if (nid == NID_organizationName) out.organisations.push_back(entry_text(e));
    else if (nid == NID_organizationalUnitName) out.units.push_back(entry_text(e));
  }
}

void read_alt_names(const GENERAL_NAMES* gens, Names& out) {
  // A null list means the extension is absent or could not be decoded; either way no names are
  // added.
  if (!gens) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      // Copied by length, since ASN.1 strings are not bound to end at a zero byte.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                      static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)));
      // Only 4-byte IPv4 and 16-byte IPv6 addresses have a text form here; other lengths are
      // dropped.
      if (raw.size() == 4 || raw.size() == 16) out.ips.push_back(IPText(raw));
    }
  }
}

// A subject of organisations, units and the common name, in that order.
base::Result<X509_NAME*> make_subject(const Names& n) {
  // On success the caller owns the returned name and must free it. X509_set_subject_name and its
  // relatives copy it, so it can be freed right after use.
  X509_NAME* name = X509_NAME_new();
  if (!name) return base::Fail(ssl_error("subject"));
  auto add = [&](const char* field, const std::string& v) {
    // UTF8String set directly: no length table, so an empty unit is kept as given.
    return X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  bool ok = true;
  // Once one entry fails, the ok && guard skips the rest, and the half-built name is freed below.
  // An empty common name is left out, while empty organisations and units are kept.
  for (auto& o : n.organisations) ok = ok && add("O", o);
  for (auto& u : n.units) ok = ok && add("OU", u);
  if (!n.common_name.empty()) ok = ok && add("CN", n.common_name);
  if (!ok) {
    X509_NAME_free(name);
    return base::Fail(ssl_error("subject"));
  }
  return name;
}

// Alternative names built directly (never through a configuration string,
// so a name cannot smuggle in other entries).
base::Result<GENERAL_NAMES*> make_alt_names(const Names& n) {
  // The caller owns the returned list and frees it, entries included, with
  // sk_GENERAL_NAME_pop_free.
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  auto fail = [&](std::string_view what) {
    sk_GENERAL_NAME_pop_free(gens, GENERAL_NAME_free);
    return base::Fail(ssl_error(what));
  };
  for (auto& d : n.dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return fail("DNS name");
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    // Ownership moves inwards: the entry takes the string and the list takes the entry, so freeing
    // the list releases everything.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  for (auto& ip : n.ips) {
    std::string raw;
    if (!ParseIP(ip, raw)) {
      sk_GENERAL_NAME_pop_free(gens, GENERAL_NAME_free);
      // This failure comes from ParseIP and not from OpenSSL, so the message is made directly
      // instead of from the error queue.
      return base::Fail(base::New("invalid IP address \"" + ip + "\""));
    }
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  return gens;
}

// The value is in OpenSSL's configuration syntax, where commas separate items. Sign passes only
// fixed words and a number here; names from a template must keep going through make_alt_names.
bool add_conf_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// ---- PEM, digests, randomness ------------------------------------------------

std::string EncodePEM(std::string_view type, std::string_view der) {
  Bio b(BIO_new(BIO_s_mem()));
  // PEM_write_bio needs a zero-terminated name, which a string_view does not promise.
  std::string name(type);
  PEM_write_bio(b.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bio_text(b.get());
}

// Reads the next block from the BIO's current position, so repeated calls walk through a text with
// several blocks. On failure out is left unchanged.
static bool read_block(BIO* b, PEMBlock& out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b, &name, &header, &data, &len) != 1) {
    // Reaching the end of the text is also reported as an error by OpenSSL; it is cleared because
    // it is the normal end for DecodeAllPEM.
    ERR_clear_error();
    return false;
  }
  out.type = name;
  out.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  out.headers = header ? header : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

// Text before the first block is skipped and whatever follows that block is ignored.
bool DecodePEM(std::string_view text, PEMBlock& out) {
  Bio b = mem_bio(text);
  return read_block(b.get(), out);
}

// Stops at the first read that fails, so the result holds the blocks before that point and is
// empty when there are none.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text) {
  std::vector<PEMBlock> out;
  Bio b = mem_bio(text);
  // Reused after each move, which works because read_block assigns all three fields on success.
  PEMBlock blk;
  while (read_block(b.get(), blk)) out.push_back(std::move(blk));
  return out;
}

// Returns the 32 raw bytes of the digest; HexLower turns them into 64 digits.
std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string HexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned so that the shift gives an index from 0 to 15: byte 0xAF gives 10 and 15,
  // written "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_priv_bytes draws from OpenSSL's separate generator for values that stay private.
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail(ssl_error("random bytes"));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length returns at once, so the length itself is not hidden; for equal lengths
  // the time does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes 4 or 16 raw bytes in network order; any other length gives an empty string.
std::string IPText(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() == 4) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
  }
  if (raw.size() != 16) return {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, mapped, 12) == 0) return "::ffff:" + IPText(raw.substr(12));
  // RFC 5952: lowercase, no leading zeros, the longest run (first on a tie)
  // of two or more zero groups shortened to "::".
  unsigned g[8];
  // Each group joins two bytes, high byte first: 0x0d and 0xb8 become 0xdb8.
  for (int i = 0; i < 8; ++i) g[i] = (p[2 * i] << 8) | p[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs. For the groups 2001, db8, five
    // zeros and 1, best is 2 and best_len is 5.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run, with the loop's own increment covering its last group. In the
      // example i goes from 2 to 6 and then to 7, giving "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // No colon at the start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// A colon decides the family: with one the text must be IPv6 and yields 16 bytes, without one IPv4
// and 4 bytes. An IPv4-mapped address thus stays at 16 bytes. On failure raw is left unchanged.
bool ParseIP(std::string_view text, std::string& raw) {
  std::string s(text);
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return false;
    raw.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  raw.assign(reinterpret_cast<char*>(buf), 16);
  return true;
}

// ---- keys ---------------------------------------------------------------------

base::Result<PrivateKey> PrivateKey::GenerateP256() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return base::Fail(ssl_error("generate P-256 key"));
  return PrivateKey(own(k));
}

// A key of one algorithm in its own DER form (SEC 1 for EC, PKCS#1 for RSA).
static EVP_PKEY* typedKey(int type, std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i functions advance the pointer they are given, which is why a local copy is passed and not
  // the view's own.
  return d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
}

base::Result<PrivateKey> PrivateKey::FromSEC1(std::string_view der) {
  EVP_PKEY* k = typedKey(EVP_PKEY_EC, der);
  if (!k) return base::Fail(ssl_error("x509: failed to parse EC private key"));
  return PrivateKey(own(k));
}

// Decoding takes two steps, first the PKCS#8 wrapper and then the key inside. The wrapper is freed
// in either case, as the key does not depend on it.
base::Result<PrivateKey> PrivateKey::FromPKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return base::Fail(ssl_error("x509: failed to parse PKCS#8 private key"));
  return PrivateKey(own(k));
}

base::Result<PrivateKey> PrivateKey::FromPKCS1(std::string_view der) {
  EVP_PKEY* k = typedKey(EVP_PKEY_RSA, der);
  if (!k) return base::Fail(ssl_error("x509: failed to parse RSA private key"));
  return PrivateKey(own(k));
}

base::Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  Bio b = mem_bio(pem);
  // OpenSSL picks the decoder from the block's label, so one call covers SEC 1, PKCS#1 and PKCS#8
  // keys.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return base::Fail(ssl_error("failed to parse private key"));
  return PrivateKey(own(k));
}

// The type is checked first because i2d_PrivateKey writes the form of the key's own algorithm,
// which for RSA would be PKCS#1.
base::Result<std::string> PrivateKey::SEC1() const {
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC) return base::Fail(base::New("not an EC key"));
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key_.get(), &out);
  if (n <= 0) return base::Fail(ssl_error("encode EC private key"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Encodes the public half with its algorithm identifier, the same form as Certificate::PublicDER,
// so the two can be compared. Without a key, or on failure, the result is empty.
std::string PrivateKey::PublicDER() const {
  if (!key_) return {};
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key_.get(), &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// ---- certificate requests -----------------------------------------------------

base::Result<CertRequest> CertRequest::FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (!r) return base::Fail(ssl_error("x509: malformed certificate request"));
  auto req = own(r);
  // d2i_X509_REQ leaves p just past what it consumed; anything short of the end of the input means
  // extra bytes, which are refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return base::Fail(base::New("x509: trailing data after the certificate request"));
  return CertRequest(std::move(req));
}

base::Result<CertRequest> CertRequest::FromPEM(std::string_view pem) {
  PEMBlock blk;
  if (!DecodePEM(pem, blk)) return base::Fail(base::New("no PEM block in the certificate request"));
  return FromDER(blk.der);
}

base::Result<CertRequest> CertRequest::Build(const PrivateKey& key, const Names& names) {
  std::shared_ptr<X509_REQ> req = own(X509_REQ_new());
  // Version 0 is how the encoding writes version 1, the one PKCS#10 defines.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return base::Fail(ssl_error("certificate request"));
  auto subject = make_subject(names);
  if (!subject) return base::Fail(subject.error());
  int ok = X509_REQ_set_subject_name(req.get(), *subject);
  X509_NAME_free(*subject);
  if (ok != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) return base::Fail(ssl_error("certificate request"));
  // The extension is added only when there is a name or address to put in it.
  if (!names.dns.empty() || !names.ips.empty()) {
    auto gens = make_alt_names(names);
    if (!gens) return base::Fail(gens.error());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // This encodes the names into a new extension, so the list can be freed on the next line even
    // when the call failed.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, *gens);
    sk_GENERAL_NAME_pop_free(*gens, GENERAL_NAME_free);
    bool added = ext && sk_X509_EXTENSION_push(exts, ext) > 0 && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!added) return base::Fail(ssl_error("certificate request names"));
  }
  // Signing comes last because the signature covers the subject, public key and extensions set
  // above.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return base::Fail(ssl_error("sign certificate request"));
  // Parse the encoding back, so the value is exactly what a peer receives.
  CertRequest built(req);
  return FromDER(built.DER());
}

std::string CertRequest::DER() const {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which must be released with
  // OPENSSL_free. The other DER methods work the same way.
  int n = req_ ? i2d_X509_REQ(req_.get(), &out) : 0;
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The request is checked against the public key it carries, which shows that its maker holds the
// matching private key. It says nothing about whether the names are deserved.
base::Result<void> CertRequest::VerifySignature() const {
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req_.get());
  if (!pub) return base::Fail(ssl_error("x509: request has no public key"));
  int r = X509_REQ_verify(req_.get(), pub);
  if (r != 1) return base::Fail(ssl_error("x509: signature verification failure"));
  return base::Ok();
}

Names CertRequest::GetNames() const {
  Names out;
  read_subject(X509_REQ_get_subject_name(req_.get()), out);
  // This returns a new list that belongs to the caller, unlike the subject above, which is only
  // borrowed.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req_.get());
  if (exts) {
    int idx = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (idx >= 0) {
      auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, idx)));
      read_alt_names(gens, out);
      GENERAL_NAMES_free(gens);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // Undecodable names leave messages in the queue although this method reports no error; they
  // would otherwise surface in an unrelated ssl_error.
  ERR_clear_error();
  return out;
}

base::Result<PrivateKey> CertRequest::PublicKey() const {
  // Returns a reference of its own for own to take over, unlike the get0 call in VerifySignature.
  // The resulting PrivateKey holds only the public half, enough for Sign's public_key but not for
  // signing.
  EVP_PKEY* pub = X509_REQ_get_pubkey(req_.get());
  if (!pub) return base::Fail(ssl_error("x509: request has no public key"));
  return PrivateKey(own(pub));
}

// ---- certificates -------------------------------------------------------------

base::Result<Certificate> Certificate::FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return base::Fail(ssl_error("x509: malformed certificate"));
  return Certificate(own(c));
}

Certificate Certificate::FromX509(X509* c) {
  // The caller keeps its reference; the extra one taken here is released by the new Certificate.
  X509_up_ref(c);
  return Certificate(own(c));
}

base::Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  PEMBlock blk;
  if (!DecodePEM(pem, blk)) return base::Fail(base::New("no PEM block in the certificate"));
  return FromDER(blk.der);
}

// Issues a certificate for public_key, signed by signer. A null issuer makes it self-signed in
// name: the subject is also written as issuer, and signer should then be the matching private key.
base::Result<Certificate> Certificate::Sign(const CertTemplate& t, const PrivateKey& public_key,
                                            const Certificate* issuer, const PrivateKey& signer) {
  std::shared_ptr<X509> cert = own(X509_new());
  // Version 2 is how the encoding writes X.509 version 3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return base::Fail(ssl_error("certificate"));
  // The serial is read as an unsigned big-endian number, so the bytes 01 00 mean 256.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(t.serial.data()), static_cast<int>(t.serial.size()),
                         nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return base::Fail(ssl_error("certificate serial"));
  auto subject = make_subject(t.subject);
  if (!subject) return base::Fail(subject.error());
  ok = X509_set_subject_name(cert.get(), *subject) == 1 &&
       X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->get()) : *subject) == 1;
  X509_NAME_free(*subject);
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(t.not_before)) &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(t.not_after)) &&
       X509_set_pubkey(cert.get(), public_key.get()) == 1;
  if (!ok) return base::Fail(ssl_error("certificate"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL whose key the identifier extensions refer to: the issuer's for the
  // authority key identifier, the new certificate's for the subject key identifier. The public key
  // therefore has to be set before this point.
  X509V3_set_ctx(&ctx, issuer ? issuer->get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string ku;
  auto bit = [&](bool on, const char* name) {
    if (on) ku += std::string(ku.empty() ? "" : ",") + name;
  };
  bit(t.digital_signature, "digitalSignature");
  bit(t.key_encipherment, "keyEncipherment");
  bit(t.cert_sign, "keyCertSign");
  bit(t.crl_sign, "cRLSign");
  // The list is comma-separated after the critical mark, for example
  // "critical,digitalSignature,keyEncipherment". With no usage set, the extension is left out.
  if (!ku.empty()) ok = ok && add_conf_ext(cert.get(), &ctx, NID_key_usage, "critical," + ku);
  if (!t.ext_key_usage.empty()) {
    std::string eku;
    for (ExtKeyUsage u : t.ext_key_usage)
      eku += std::string(eku.empty() ? "" : ",") + (u == ExtKeyUsage::ServerAuth ? "serverAuth" : "clientAuth");
    ok = ok && add_conf_ext(cert.get(), &ctx, NID_ext_key_usage, eku);
  }
  if (t.is_ca) {
    // The path length limits how many intermediate CAs may follow; with 0 this CA can issue only
    // end certificates.
    ok = ok && add_conf_ext(cert.get(), &ctx, NID_basic_constraints,
                            "critical,CA:TRUE,pathlen:" + std::to_string(t.max_path_len));
    ok = ok && add_conf_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  }
  // "always" makes this fail when the issuer has no subject key identifier to refer to;
  // certificates made here with is_ca set do carry one.
  if (issuer) ok = ok && add_conf_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ok) return base::Fail(ssl_error("certificate extensions"));
  if (!t.subject.dns.empty() || !t.subject.ips.empty()) {
    auto gens = make_alt_names(t.subject);
    if (!gens) return base::Fail(gens.error());
    // The add1 call encodes the list and does not take it over, so it is freed here on both
    // outcomes.
    ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, *gens, 0, X509V3_ADD_DEFAULT) == 1;
    sk_GENERAL_NAME_pop_free(*gens, GENERAL_NAME_free);
    if (!ok) return base::Fail(ssl_error("certificate names"));
  }
  if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return base::Fail(ssl_error("sign certificate"));
  // Parsing the signed bytes again gives the caller the certificate just as a reader of its DER
  // will see it.
  return FromDER(Certificate(cert).DER());
}

std::string Certificate::DER() const {
  unsigned char* out = nullptr;
  int n = cert_ ? i2d_X509(cert_.get(), &out) : 0;
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

Names Certificate::GetNames() const {
  Names out;
  read_subject(X509_get_subject_name(cert_.get()), out);
  // Gives null when the extension is absent or malformed, and read_alt_names then adds nothing.
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  read_alt_names(gens, out);
  GENERAL_NAMES_free(gens);
  ERR_clear_error();
  return out;
}

std::string Certificate::SerialHex() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr);
  if (!bn) return "0";
  char* hex = BN_bn2hex(bn);
  std::string s = hex ? hex : "0";
  OPENSSL_free(hex);
  BN_free(bn);
  // BN_bn2hex writes capitals and whole bytes, so 10 comes out as "0A"; lowering the case and
  // dropping leading zeros leaves "a". A serial of zero loses all its digits and is returned as
  // "0".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t nz = s.find_first_not_of('0');
  s.erase(0, nz == std::string::npos ? s.size() : nz);
  return s.empty() ? "0" : s;
}

static int64_t asn1_unix(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // Certificate times are in UTC, so timegm is used; mktime would apply the local time zone. A
  // time that cannot be converted reads as 0.
  return static_cast<int64_t>(timegm(&tm));
}

int64_t Certificate::NotBefore() const { return asn1_unix(X509_get0_notBefore(cert_.get())); }
int64_t Certificate::NotAfter() const { return asn1_unix(X509_get0_notAfter(cert_.get())); }

bool Certificate::VerifyHostname(std::string_view host) const {
  std::string h(host), raw;
  // Addresses are compared with the certificate's IP entries and never with its DNS names.
  if (ParseIP(h, raw)) return X509_check_ip(cert_.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), 0) == 1;
  // The flag allows a wildcard only as a whole label: "*.example.com" can match, "w*.example.com"
  // cannot.
  return X509_check_host(cert_.get(), h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string Certificate::PublicDER() const {
  if (!cert_) return {};
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert_.get()), &out);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool Certificate::MatchesKey(const PrivateKey& key) const {
  // A mismatch also leaves messages in OpenSSL's queue, so it is cleared whatever the result. A
  // PrivateKey without a key never matches.
  bool ok = key.get() && X509_check_private_key(cert_.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Only the given roots are trusted, as the system's store is not loaded. Intermediates merely help
// to build the path and are not trusted themselves.
base::Result<void> VerifyChain(const Certificate& leaf, const std::vector<Certificate>& intermediates,
                               const std::vector<Certificate>& roots, ExtKeyUsage purpose, int64_t at) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  // Pushing a certificate takes no reference, so only the list is freed here, not its entries. The
  // intermediates must live until the check is done.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (const auto& c : intermediates) sk_X509_push(chain.get(), c.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !chain || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get()) != 1)
    return base::Fail(ssl_error("x509: cannot set up verification"));
  // The purpose makes OpenSSL check the usage extensions too, so a certificate limited to clients
  // fails as a server.
  X509_STORE_CTX_set_purpose(ctx.get(), purpose == ExtKeyUsage::ServerAuth ? X509_PURPOSE_SSL_SERVER
                                                                           : X509_PURPOSE_SSL_CLIENT);
  // With at left at 0, validity is judged by the current time.
  if (at != 0) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  if (X509_verify_cert(ctx.get()) == 1) return base::Ok();
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  // These codes are different ways for a chain not to lead to a given root, and all yield one
  // message. Other failures, such as expiry, keep OpenSSL's own text.
  if (code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
      code == X509_V_ERR_CERT_SIGNATURE_FAILURE || code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
      code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
    return base::Fail(base::New("x509: certificate signed by unknown authority"));
  return base::Fail(base::New(std::string("x509: ") + X509_verify_cert_error_string(code)));
}

}  // namespace kelvra::ca
