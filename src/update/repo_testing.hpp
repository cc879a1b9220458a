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
  // With -W the key has no password, so signing later does not stop to ask for one. A constructor
  // cannot return the error, so a failed run throws.
  MinisignKey() {
    base::Error err = sys::RunQ("minisign", {"-G", "-W", "-p", dir_.path() + "/k.pub", "-s", dir_.path() + "/k.key"});
    if (err) throw std::runtime_error(err.Message());
  }
  std::string PublicKeyFile() const { return kelvra::testing::ReadFile(dir_.path() + "/k.pub"); }
  PublicKey Public() const { return ParsePublicKey(PublicKeyFile()).value(); }
  std::string ID() const { return Public().ID; }
  // Gives the key line without the comment line above it. certBody puts it inside a JSON string,
  // where the line breaks of the whole file would not be valid.
  std::string KeyLine() const { return split(PublicKeyFile(), "untrusted comment:")->key; }
  // Each call overwrites the same data file and reads back the signature that minisign writes
  // beside it, so calls on one key must not overlap. The trusted comment is covered by the
  // signature too.
  std::string SignFile(const std::string& data, const std::string& trusted) const {
    const std::string file = dir_.path() + "/data";
    kelvra::testing::WriteFile(file, data);
    base::Error err = sys::RunQ("minisign", {"-S", "-s", dir_.path() + "/k.key", "-m", file, "-t", trusted});
    if (err) throw std::runtime_error(err.Message());
    return kelvra::testing::ReadFile(file + ".minisig");
  }

 private:
  // Holds k.pub, k.key and the data signed last. As a member it exists before the constructor's
  // body runs minisign in it.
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

// Writes the same facts as certBody in another form: times as Unix seconds and the purposes joined
// by bare commas, so the defaults end in "purpose=latest,manifest".
inline std::string certTrusted(const std::string& keyID, const CertSpec& c) {
  std::string purposes;
  for (const std::string& p : c.purposes) purposes += (purposes.empty() ? "" : ",") + p;
  return base::Sprintf("kelvra-working-key key=%s serial=%d not_before=%d not_after=%d purpose=%s", keyID, c.serial,
                       c.notBefore.Unix(), c.notAfter.Unix(), purposes);
}

// The values go into the JSON unescaped, so a quote or backslash in the comment would break the
// document. The purposes become an array here, by default ["latest", "manifest"].
inline std::string certBody(const std::string& keyID, const std::string& keyLine, const CertSpec& c) {
  std::string purposes;
  for (const std::string& p : c.purposes) purposes += std::string(purposes.empty() ? "" : ", ") + "\"" + p + "\"";
  return base::Sprintf(
      "{\n  \"schema\": 1,\n  \"key_id\": \"%s\",\n  \"pubkey\": \"%s\",\n  \"comment\": \"%s\",\n  \"purpose\": [%s],\n"
      "  \"not_before\": \"%s\",\n  \"not_after\": \"%s\",\n  \"serial\": %d,\n  \"issued\": \"now\",\n"
      "  \"issuer\": \"tests\"\n}\n",
      keyID, keyLine, c.comment, purposes, c.notBefore.UTC().RFC3339(), c.notAfter.UTC().RFC3339(), c.serial);
}

// The fields are plain text copied into the list as they stand, so a test can also supply a
// malformed date.
struct Revoked {
  std::string keyID, since, reason;
};

// Without entries the list is written as an empty array, which still makes a complete document
// with its serial.
inline std::string revocationsBody(int64_t serial, const std::vector<Revoked>& revoked) {
  std::string entries;
  for (const Revoked& r : revoked)
    entries += base::Sprintf("%s{\"key_id\": \"%s\", \"since\": \"%s\", \"reason\": \"%s\"}", entries.empty() ? "" : ", ",
                             r.keyID, r.since, r.reason);
  return base::Sprintf("{\"schema\": 1, \"serial\": %d, \"issued\": \"now\", \"revoked\": [%s]}\n", serial, entries);
}

// A latest statement: its body and its trusted comment.
struct LatestSpec {
  std::string channel = "stable";
  base::Time signedAt, expiresAt;
  // A list of pairs rather than a map: it keeps the order given and lets a test write the same
  // package twice.
  std::vector<std::pair<std::string, std::string>> packages;
};
// The times keep their fractions of a second here, while latestTrusted gives whole Unix seconds. A
// comparison of the two has to allow for that when a test uses the current time.
inline std::string latestBody(const LatestSpec& l) {
  std::string pkgs;
  for (const auto& [name, version] : l.packages)
    pkgs += base::Sprintf("%s\"%s\": \"%s\"", pkgs.empty() ? "" : ", ", name, version);
  return base::Sprintf(
      "{\"schema\": 1, \"channel\": \"%s\", \"signed_at\": \"%s\", \"expires_at\": \"%s\", \"packages\": "
      "{%s}}\n",
      l.channel, l.signedAt.UTC().RFC3339Nano(), l.expiresAt.UTC().RFC3339Nano(), pkgs);
}
inline std::string latestTrusted(const LatestSpec& l) {
  return base::Sprintf("kelvra-latest channel=%s signed=%d expires=%d", l.channel, l.signedAt.Unix(),
                       l.expiresAt.Unix());
}

// SHA-512 of the bytes in lower-case hexadecimal.
inline std::string sha512Hex(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The high four bits come first: a byte of 0xAF gives "a" from 10 and "f" from 15. The 64 bytes
  // of the digest make 128 digits.
  for (unsigned i = 0; i < len; i++) hex += std::string{kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

// A package file of a manifest.
struct ArtifactSpec {
  // Only the architecture has a useful default; a test that needs a matching file sets the hash,
  // for instance from sha512Hex, and the length.
  std::string name, architecture = "amd64", sha512;
  int64_t length = 0;
};
struct KeySpec {
  std::string id, publicKey, comment;
};
inline std::string manifestBody(const std::string& package, const std::string& version,
                                const std::vector<ArtifactSpec>& artifacts, const std::vector<KeySpec>& keys = {}) {
  std::string arts, ks;
  for (const ArtifactSpec& a : artifacts)
    arts += base::Sprintf("%s{\"name\": \"%s\", \"architecture\": \"%s\", \"sha512\": \"%s\", \"length\": %d}",
                          arts.empty() ? "" : ", ", a.name, a.architecture, a.sha512, a.length);
  // The key's comment goes through %q, which adds the quotes and escapes itself; that is why its
  // place in the format has none. The other values are inserted raw.
  for (const KeySpec& k : keys)
    ks += base::Sprintf("%s{\"id\": \"%s\", \"public_key\": \"%s\", \"comment\": %s}", ks.empty() ? "" : ", ",
                        k.id, k.publicKey, base::Sprintf("%q", k.comment));
  return base::Sprintf(
      "{\"schema\": 1, \"package\": \"%s\", \"version\": \"%s\", \"released_at\": \"2026-06-01T00:00:00Z\", "
      "\"artifacts\": [%s], \"keys\": [%s]}\n",
      package, version, arts, ks);
}
// Repeats the package and version in the signed comment, so a reader can compare them with the
// body and the path.
inline std::string manifestTrusted(const std::string& package, const std::string& version) {
  return "kelvra-manifest package=" + package + " version=" + version;
}

// The repository on a file server, rooted at base()/repo.
class TestRepo {
 public:
  // Public, so that a test can also place or replace single files without the helpers below.
  kelvra::testing::HttpsFiles files;
  std::string url() const { return files.base() + "/repo"; }
  // A document and its ".minisig" under the root.
  void Put(const std::string& path, const std::string& body, const std::string& sigFile) {
    // The "/repo/" prefix has to match the one in url(), or clients given that URL would not find
    // the document.
    files.Put("/repo/" + path, body);
    files.Put("/repo/" + path + ".minisig", sigFile);
  }
  // Works with any key type that has the methods used: SignFile on the root, ID and KeyLine on the
  // working key. The root signs, not the key being certified. A trusted comment set in the spec
  // replaces the derived one, which gives a valid signature over a comment that contradicts the
  // body.
  template <class Root, class Key>
  void PutCert(const Root& root, const Key& key, const CertSpec& c) {
    std::string trusted = c.trusted.empty() ? certTrusted(key.ID(), c) : c.trusted;
    std::string body = certBody(key.ID(), key.KeyLine(), c);
    Put("kelvra/keys/" + key.ID() + ".cert", body, root.SignFile(body, trusted));
  }
  // The signer may be a root or a working key, so a test can also publish a statement signed by
  // the wrong one. The channel sets the path, the body and the trusted comment together.
  template <class Signer>
  void PutLatest(const Signer& s, const LatestSpec& l) {
    std::string body = latestBody(l);
    Put("kelvra/" + l.channel + "/latest.json", body, s.SignFile(body, latestTrusted(l)));
  }
  // Path, body and trusted comment come from the same package and version. For a manifest stored
  // under another version, build the parts with manifestBody and manifestTrusted and call Put.
  template <class Signer>
  void PutManifest(const Signer& s, const std::string& package, const std::string& version,
                   const std::vector<ArtifactSpec>& artifacts, const std::vector<KeySpec>& keys = {}) {
    std::string body = manifestBody(package, version, artifacts, keys);
    Put("kelvra/releases/" + package + "/" + version + "/manifest.json", body,
        s.SignFile(body, manifestTrusted(package, version)));
  }
  // The path is fixed, so a repository has one list at a time. The serial goes into both the body
  // and the signed comment.
  template <class Root>
  void PutRevocations(const Root& root, int64_t serial, const std::vector<Revoked>& revoked = {}) {
    std::string body = revocationsBody(serial, revoked);
    Put("kelvra/keys/revocations.json", body, root.SignFile(body, "kelvra-revocations serial=" + std::to_string(serial)));
  }
};

}  // namespace kelvra::update::testing
