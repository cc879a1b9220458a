// Test-only: a product repository of signed documents on the loopback HTTPS
// file server: working-key certificates and revocation lists signed by a
// root, and any document signed by a root or a working key. Keys are either
// the OpenSSL test signer or a key of Debian's minisign (MinisignKey).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "sys/run.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/testsupport.hpp"
#include "update/signer_testing.hpp"

namespace kelvra::update::testing {

// A key made by `minisign -G -W`; it signs through `minisign -S`.
class MinisignKey {
 public:
  MinisignKey() {
    base::Error err = sys::RunQ("minisign", {"-G", "-W", "-p", dir_.path() + "/k.pub", "-s", dir_.path() + "/k.key"});
    if (err) throw std::runtime_error(err.Message());
  }
  std::string PublicKeyFile() const { return kelvra::testing::ReadFile(dir_.path() + "/k.pub"); }
  PublicKey Public() const { return ParsePublicKey(PublicKeyFile()).value(); }
  std::string ID() const { return Public().ID; }
  std::string KeyLine() const { return split(PublicKeyFile(), "untrusted comment:")->key; }
  std::string SignFile(const std::string& data, const std::string& trusted) const {
    const std::string file = dir_.path() + "/data";
    kelvra::testing::WriteFile(file, data);
    base::Error err = sys::RunQ("minisign", {"-S", "-s", dir_.path() + "/k.key", "-m", file, "-t", trusted});
    if (err) throw std::runtime_error(err.Message());
    return kelvra::testing::ReadFile(file + ".minisig");
  }

 private:
  kelvra::testing::TempDir dir_;
};

// What a working-key certificate says; the body copies the signed fields
// unless a test changes one side.
struct CertSpec {
  int64_t serial = 1;
  std::vector<std::string> purposes = {"latest", "manifest"};
  base::Time notBefore, notAfter;
  std::string comment = "test working key";
  // The signed comment; empty: made from the fields above.
  std::string trusted;
};

inline std::string certTrusted(const std::string& keyID, const CertSpec& c) {
  std::string purposes;
  for (const std::string& p : c.purposes) purposes += (purposes.empty() ? "" : ",") + p;
  return base::Sprintf("kelvra-working-key key=%s serial=%d not_before=%d not_after=%d purpose=%s", keyID, c.serial,
                       c.notBefore.Unix(), c.notAfter.Unix(), purposes);
}

inline std::string certBody(const std::string& keyID, const std::string& keyLine, const CertSpec& c) {
  std::string purposes;
  for (const std::string& p : c.purposes) purposes += std::string(purposes.empty() ? "" : ", ") + "\"" + p + "\"";
  return base::Sprintf(
      "{\n  \"schema\": 1,\n  \"key_id\": \"%s\",\n  \"pubkey\": \"%s\",\n  \"comment\": \"%s\",\n  \"purpose\": [%s],\n"
      "  \"not_before\": \"%s\",\n  \"not_after\": \"%s\",\n  \"serial\": %d,\n  \"issued\": \"now\",\n"
      "  \"issuer\": \"tests\"\n}\n",
      keyID, keyLine, c.comment, purposes, c.notBefore.UTC().RFC3339(), c.notAfter.UTC().RFC3339(), c.serial);
}

struct Revoked {
  std::string keyID, since, reason;
};

inline std::string revocationsBody(int64_t serial, const std::vector<Revoked>& revoked) {
  std::string entries;
  for (const Revoked& r : revoked)
    entries += base::Sprintf("%s{\"key_id\": \"%s\", \"since\": \"%s\", \"reason\": \"%s\"}", entries.empty() ? "" : ", ",
                             r.keyID, r.since, r.reason);
  return base::Sprintf("{\"schema\": 1, \"serial\": %d, \"issued\": \"now\", \"revoked\": [%s]}\n", serial, entries);
}

// The repository on a file server, rooted at base()/repo.
class TestRepo {
 public:
  kelvra::testing::HttpsFiles files;
  std::string url() const { return files.base() + "/repo"; }
  // A document and its ".minisig" under the root.
  void Put(const std::string& path, const std::string& body, const std::string& sigFile) {
    files.Put("/repo/" + path, body);
    files.Put("/repo/" + path + ".minisig", sigFile);
  }
  template <class Root, class Key>
  void PutCert(const Root& root, const Key& key, const CertSpec& c) {
    std::string trusted = c.trusted.empty() ? certTrusted(key.ID(), c) : c.trusted;
    std::string body = certBody(key.ID(), key.KeyLine(), c);
    Put("kelvra/keys/" + key.ID() + ".cert", body, root.SignFile(body, trusted));
  }
  template <class Root>
  void PutRevocations(const Root& root, int64_t serial, const std::vector<Revoked>& revoked = {}) {
    std::string body = revocationsBody(serial, revoked);
    Put("kelvra/keys/revocations.json", body, root.SignFile(body, "kelvra-revocations serial=" + std::to_string(serial)));
  }
};

}  // namespace kelvra::update::testing
