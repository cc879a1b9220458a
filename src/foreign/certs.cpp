/*
 * Reads a certificate and key found in a backup, proves that they belong together and writes them
 * into the domain's ssl directory of a stage. sslToStage drives the rest: it parses the first
 * certificate block, compares public keys through certMatchesKey, reports the expiry and only then
 * touches the stage. A problem with the material becomes a warning on the mapping and an unstaged
 * result, so one bad certificate does not stop an import.
 */
#include "foreign/certs.hpp"

#include <openssl/evp.h>

#include <ctime>

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {
namespace {

std::string day(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// fullchain.pem is made by appending one staged text to another, so each must end in exactly one
// line feed for the next BEGIN line to start a line of its own. An empty text becomes a lone line
// feed, which is why the caller leaves an empty chain out.
std::string stagedPEM(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s) + "\n";
}

// The first certificate block decides: if it does not parse, its error is returned and later
// blocks are not tried.
base::Result<ca::Certificate> parsePEMCert(std::string_view pem) {
  for (const ca::PEMBlock& b : ca::DecodeAllPEM(pem)) {
    if (b.type == "CERTIFICATE") return ca::Certificate::FromDER(b.der);
  }
  return base::Fail(base::New("no CERTIFICATE block found"));
}

base::Result<ca::PrivateKey> parseAnyPrivateKey(std::string_view der) {
  if (auto k = ca::PrivateKey::FromPKCS8(der)) return k;
  if (auto k = ca::PrivateKey::FromSEC1(der)) return k;
  if (auto k = ca::PrivateKey::FromPKCS1(der)) return k;
  return base::Fail(base::New("the private key is in none of PKCS#8, SEC1 or PKCS#1 form"));
}

base::Error certMatchesKey(const ca::Certificate& cert, std::string_view keyPEM) {
  if (keyPEM.empty()) return base::New("no private key block found");
  const std::vector<ca::PEMBlock> blocks = ca::DecodeAllPEM(keyPEM);
  if (blocks.empty()) return base::New("no PEM block in the private key");
  // Falling back to the last block gives the parser something to refuse: a PEM holding only a
  // certificate ends with the message about PKCS#8, SEC1 and PKCS#1.
  const ca::PEMBlock* chosen = &blocks.back();  // the last one when none is a private key
  for (const ca::PEMBlock& b : blocks) {
    // Matches RSA PRIVATE KEY and EC PRIVATE KEY as well as the plain label, and passes over an EC
    // PARAMETERS block ahead of the key.
    if (b.type.find("PRIVATE KEY") != std::string::npos) {
      chosen = &b;
      break;
    }
  }
  auto key = parseAnyPrivateKey(chosen->der);
  if (!key) return key.error();
  const std::string mine = key->PublicDER();
  // An empty encoding is refused on both sides before the comparison, since two empty strings
  // would compare as a match.
  if (mine.empty()) {
    const char* type = key->get() ? EVP_PKEY_get0_type_name(key->get()) : nullptr;
    return base::Errorf("unsupported private key type %s", type ? type : "unknown");
  }
  const std::string theirs = cert.PublicDER();
  if (theirs.empty()) return base::New("the public key of the certificate could not be encoded");
  if (mine != theirs) return base::New("the public key in the certificate is not the one this private key derives");
  return nullptr;
}

bool certIsWildcard(std::string_view pem) {
  auto cert = parsePEMCert(pem);
  if (!cert) return false;
  for (const std::string& n : cert->GetNames().dns) {
    if (n.starts_with("*.")) return true;
  }
  return false;
}

StagedCert sslToStage(const opreg::Ctx* ctx, std::string_view domain, std::string_view cert, std::string_view key,
                      std::string_view chain, importMapping& m, Stage& stage, int64_t now) {
  if (cert.empty() || key.empty()) return {};
  auto parsed = parsePEMCert(cert);
  if (!parsed) {
    m.warn(base::Sprintf("%s: the certificate in the backup is not readable (%v); the domain is imported without it",
                         domain, parsed.error()));
    return {};
  }
  if (base::Error err = certMatchesKey(*parsed, key)) {
    m.warn(base::Sprintf("%s: the certificate and the private key in the backup do not belong together (%v); the "
                         "domain is imported without SSL — run `kelvctl ssl issue %s` after the cutover",
                         domain, err, domain));
    return {};
  }
  if (now == 0) now = static_cast<int64_t>(::time(nullptr));
  const int64_t end = parsed->NotAfter();
  // Expiry alone does not keep a certificate out; the three branches differ in the message.
  if (now > end) {
    m.warn(base::Sprintf("%s: the certificate in the backup expired on %s; it is imported anyway so TLS keeps "
                         "answering, but renew it with `kelvctl ssl issue %s`",
                         domain, day(end), domain));
  } else if (now + 15 * 86400 > end) {
    // 15 days are 1296000 seconds: with 14 days left this warning is given, with 16 the note
    // below.
    m.warn(base::Sprintf("%s: the certificate in the backup expires on %s, within 15 days; `kelvctl ssl issue %s` "
                         "after the cutover",
                         domain, day(end), domain));
  } else {
    m.note(base::Sprintf("%s: certificate valid until %s (%s)", domain, day(end),
                         textfmt::Join(parsed->GetNames().dns, ", ")));
  }
  const std::string dir = "ssl/" + std::string(domain);
  if (base::Error err = stage.makeDir(dir, 0755)) {
    m.warn(base::Sprintf("%s: %v", domain, err));
    return {};
  }
  std::string full = stagedPEM(cert);
  if (!chain.empty()) full += stagedPEM(chain);
  for (auto [name, data, mode] : {std::tuple{"/fullchain.pem", full, 0644u}, std::tuple{"/privkey.pem", stagedPEM(key), 0600u}}) {
    if (base::Error err = stage.writeFile(dir + name, data, mode)) {
      m.warn(base::Sprintf("%s: %v", domain, err));
      return {};
    }
  }
  opreg::Logf(ctx, "staged the certificate for %s", domain);
  return {dir, true};
}

}  // namespace kelvra::foreign
