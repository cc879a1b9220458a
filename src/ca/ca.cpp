#include "ca/ca.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/namefold.hpp"
#include "ca/files.hpp"

namespace kelvra::ca {

namespace {

constexpr int64_t kDay = 24 * base::Duration::Hour;

}  // namespace

CA::CA() {
  applyFragment = nullptr;
  isLocalAddress = nullptr;
}

std::string CA::Fingerprint() const { return HexLower(SHA256(cert_.DER())); }

base::Time RenewAt(base::Time start, base::Time end) {
  base::Duration span = end.Sub(start);
  return start.Add(base::Duration(span.ns * 2 / 3));
}

base::Result<std::string> newSerial() { return RandomBytes(16); }

base::Result<void> writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode) {
  return WriteFileAtomic(path, EncodePEM(type, der), mode);
}

base::Result<CertRequest> requestFor(const PrivateKey& key, const std::string& common_name, const std::string& ou,
                                     const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Names n;
  n.common_name = common_name;
  n.units = {ou};
  n.dns = dns;
  n.ips = ips;
  return CertRequest::Build(key, n);
}

base::Result<KeyPair> loadPair(const std::string& cert_path, const std::string& key_path, std::string_view ca_pem) {
  auto cert_pem = ReadFile(cert_path);
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = ReadFile(key_path);
  if (!key_pem) return base::Fail(key_pem.error());
  KeyPair pair;
  pair.chain_pem = *cert_pem + std::string(ca_pem);
  pair.key_pem = *key_pem;
  for (auto& blk : DecodeAllPEM(pair.chain_pem)) {
    if (blk.type != "CERTIFICATE") continue;
    auto c = Certificate::FromDER(blk.der);
    if (!c) return base::Fail(c.error());
    pair.chain.push_back(*c);
  }
  if (pair.chain.empty()) return base::Fail(base::Errorf("tls: failed to find any PEM data in certificate input"));
  auto key = PrivateKey::FromPEM(*key_pem);
  if (!key) return base::Fail(key.error());
  if (!pair.chain[0].MatchesKey(*key)) return base::Fail(base::Errorf("tls: private key does not match public key"));
  pair.key = *key;
  pair.leaf = pair.chain[0];
  return pair;
}

base::Result<std::unique_ptr<CA>> CA::Init(const std::string& dir, const std::string& common_name) {
  struct stat st;
  if (::stat((dir + "/ca.crt").c_str(), &st) != 0) {
    if (auto r = MakeDirs(dir, 0700); !r) return base::Fail(r.error());
    auto key = PrivateKey::GenerateP256();
    if (!key) return base::Fail(key.error());
    auto serial = newSerial();
    if (!serial) return base::Fail(serial.error());
    int64_t now = base::Time::Now().Unix();
    CertTemplate t;
    t.serial = *serial;
    t.subject.common_name = common_name;
    t.subject.organisations = {"Kelvra"};
    t.not_before = now - 3600;
    t.not_after = now + 3650 * 86400;
    t.digital_signature = t.cert_sign = t.crl_sign = true;
    t.is_ca = true;
    t.max_path_len = 0;
    auto cert = Certificate::Sign(t, *key, nullptr, *key);
    if (!cert) return base::Fail(cert.error());
    auto sec1 = key->SEC1();
    if (!sec1) return base::Fail(sec1.error());
    // The key first: a root certificate never exists without its key.
    if (auto r = writePEM(dir + "/ca.key", "EC PRIVATE KEY", *sec1, 0600); !r) return base::Fail(r.error());
    if (auto r = writePEM(dir + "/ca.crt", "CERTIFICATE", cert->DER(), 0644); !r) return base::Fail(r.error());
  }
  return Open(dir);
}

base::Result<std::unique_ptr<CA>> CA::Open(const std::string& dir) {
  auto crt = ReadFile(dir + "/ca.crt");
  if (!crt) return base::Fail(base::Errorf("no CA in %s: %w (run: kelvctl ca init --cn \"Kelvra Root\")", dir, crt.error()));
  auto key = ReadFile(dir + "/ca.key");
  if (!key) return base::Fail(key.error());
  PEMBlock blk;
  if (!DecodePEM(*crt, blk)) return base::Fail(base::Errorf("%s/ca.crt is not PEM", dir));
  auto cert = Certificate::FromDER(blk.der);
  if (!cert) return base::Fail(cert.error());
  if (!DecodePEM(*key, blk)) return base::Fail(base::Errorf("%s/ca.key is not PEM", dir));
  auto pkey = PrivateKey::FromSEC1(blk.der);
  if (!pkey) return base::Fail(pkey.error());
  std::unique_ptr<CA> ca(new CA());
  ca->dir_ = dir;
  ca->cert_ = *cert;
  ca->certPEM_ = *crt;
  ca->key_ = *pkey;
  if (auto r = ca->loadTokens(); !r) return base::Fail(r.error());
  return ca;
}

base::Result<std::string> CA::sign(const CertRequest& req, base::Duration lifetime,
                                   const std::vector<ExtKeyUsage>& usages, std::string_view default_ou,
                                   const NameBounds& bounds) const {
  if (auto r = req.VerifySignature(); !r) return base::Fail(base::Errorf("certificate request signature: %w", r.error()));
  Names names = req.GetNames();
  if (names.common_name.empty()) return base::Fail(base::Errorf("certificate request has no common name"));
  if (hasControl(names.common_name))
    return base::Fail(base::Errorf("certificate request common name %q holds control characters", names.common_name));
  for (auto& u : names.units)
    if (hasControl(u)) return base::Fail(base::Errorf("certificate request unit %q holds control characters", u));
  // A character that prints as nothing would make a name that reads as
  // another holder's.
  if (char32_t r = base::InvisibleRune(names.common_name))
    return base::Fail(base::Errorf("certificate request common name %+q holds an invisible character (%U)",
                                   names.common_name, static_cast<int32_t>(r)));
  for (auto& u : names.units)
    if (char32_t r = base::InvisibleRune(u))
      return base::Fail(base::Errorf("certificate request unit %+q holds an invisible character (%U)", u,
                                     static_cast<int32_t>(r)));
  // A leaf names only its own machine: its common name, and the addresses
  // its issuer vouches for.
  for (auto& d : names.dns)
    if (!base::ascii::EqualFold(d, names.common_name))
      return base::Fail(base::Errorf("certificate request names %q, which is not its common name %q", d,
                                     names.common_name));
  std::vector<std::string> allowed;
  for (auto& ip : bounds.ips) {
    std::string raw;
    if (ParseIP(ip, raw)) allowed.push_back(IPText(raw));
  }
  std::vector<std::string> ips;
  for (auto& ip : names.ips) {
    if (std::find(allowed.begin(), allowed.end(), ip) != allowed.end()) {
      ips.push_back(ip);
    } else if (bounds.left_out) {
      bounds.left_out->push_back(ip);
    } else {
      return base::Fail(base::Errorf("certificate request names the address %s, which is not admitted for %q", ip,
                                     names.common_name));
    }
  }
  auto pub = req.PublicKey();
  if (!pub) return base::Fail(pub.error());
  auto serial = newSerial();
  if (!serial) return base::Fail(serial.error());

  int64_t now = clock().Unix();
  CertTemplate t;
  t.serial = *serial;
  t.subject.common_name = names.common_name;
  t.subject.organisations = {"Kelvra"};
  t.subject.units = names.units.empty() ? std::vector<std::string>{std::string(default_ou)} : names.units;
  if (bounds.units) t.subject.units = *bounds.units;
  if (auto free = HolderFree(names.common_name, t.subject.units.empty() ? "admin" : t.subject.units.front()); !free)
    return base::Fail(free.error());
  t.subject.dns = {names.common_name};
  t.subject.ips = ips;
  t.not_before = now - 5 * 60;
  t.not_after = now + lifetime.ns / base::Duration::Second;
  t.digital_signature = t.key_encipherment = true;
  t.ext_key_usage = usages;
  auto cert = Certificate::Sign(t, *pub, &cert_, key_);
  if (!cert) return base::Fail(cert.error());
  std::string der = cert->DER();
  // An issuance the ledger cannot see could never be listed or revoked by name.
  if (auto r = record(der); !r)
    return base::Fail(base::Errorf("could not record the issued certificate in %s: %w", certsPath(), r.error()));
  return der;
}

base::Result<std::pair<std::string, std::string>> CA::IssueClient(const std::string& common_name,
                                                                  const std::string& ou) const {
  auto key = PrivateKey::GenerateP256();
  if (!key) return base::Fail(key.error());
  auto req = requestFor(*key, common_name, ou, {common_name}, {});
  if (!req) return base::Fail(req.error());
  auto der = sign(*req, base::Duration(30 * kDay), {ExtKeyUsage::ClientAuth}, "admin", {});
  if (!der) return base::Fail(der.error());
  auto sec1 = key->SEC1();
  if (!sec1) return base::Fail(sec1.error());
  return std::pair{EncodePEM("CERTIFICATE", *der), EncodePEM("EC PRIVATE KEY", *sec1)};
}

base::Result<KeyPair> CA::ServerPair(const std::string& host, const std::vector<std::string>& ips) const {
  std::string crt = dir_ + "/server.crt", keyp = dir_ + "/server.key";
  if (auto pair = loadPair(crt, keyp, certPEM_)) {
    base::Time due = RenewAt(base::Time::Unix(pair->leaf.NotBefore()), base::Time::Unix(pair->leaf.NotAfter()));
    if (clock().Before(due) && pair->leaf.VerifyHostname(host)) return pair;
  }
  auto key = PrivateKey::GenerateP256();
  if (!key) return base::Fail(key.error());
  auto req = requestFor(*key, host, "ca", {host}, ips);
  if (!req) return base::Fail(req.error());
  NameBounds bounds{ips};
  auto der = sign(*req, base::Duration(90 * kDay), {ExtKeyUsage::ServerAuth}, "ca", bounds);
  if (!der) return base::Fail(der.error());
  auto sec1 = key->SEC1();
  if (!sec1) return base::Fail(sec1.error());
  if (auto r = writePEM(keyp, "EC PRIVATE KEY", *sec1, 0600); !r) return base::Fail(r.error());
  if (auto r = writePEM(crt, "CERTIFICATE", *der, 0644); !r) return base::Fail(r.error());
  return loadPair(crt, keyp, certPEM_);
}

}  // namespace kelvra::ca
