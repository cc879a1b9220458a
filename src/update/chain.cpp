#include "update/chain.hpp"

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "textfmt/text.hpp"
#include "update/fetch.hpp"
#include "update/repo.hpp"

namespace kelvra::update {
namespace {

constexpr std::string_view kNodeYAML = "/etc/kelvra/node.yaml", kTrustedKeysDir = "/etc/kelvra/trusted-keys.d";
constexpr int64_t kMaxWindowDays = 732;

std::string rootIDList(const std::vector<PublicKey>& roots) {
  std::vector<std::string> ids;
  for (const PublicKey& k : roots) ids.push_back(k.ID);
  return textfmt::Join(ids, ", ");
}

// A decimal 64-bit integer, as the signed fields carry them.
std::optional<int64_t> signedInt(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  auto v = base::ParseInt(it->second);
  if (!v) return std::nullopt;
  return *v;
}

void warn(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

}  // namespace

const std::string& builtinRootID() {
  static const std::string id = [] {
    auto key = ParsePublicKey(kBuiltinReleaseKey);
    return key ? key->ID : std::string();
  }();
  return id;
}

base::Result<std::vector<PublicKey>> rootKeys(const state::NodeState* node) {
  std::vector<PublicKey> keys;
  std::set<std::string> seen;
  auto add = [&](PublicKey k) {
    if (seen.insert(k.ID).second) keys.push_back(std::move(k));
  };
  if (node) {
    const auto& roots = node->Updates.Repo.TrustRoots;
    for (size_t i = 0; i < roots.size(); i++) {
      auto key = ParsePublicKey(base::ascii::TrimSpace(roots[i]));
      if (!key)
        return base::Fail(base::Errorf("updates.repo.trust_roots[%d] in %s does not parse: %w", static_cast<int64_t>(i),
                                       kNodeYAML, key.error()));
      add(std::move(*key));
    }
  }
  const std::string dir = paths::At(kTrustedKeysDir);
  auto entries = base::ReadDir(dir);
  if (!entries && !base::Is(entries.error(), base::ErrNotExist())) return base::Fail(entries.error());
  if (entries) {
    for (const base::DirEntry& e : *entries) {
      if (e.dir || !e.name.ends_with(".pub")) continue;
      auto text = base::ReadFile(dir + "/" + e.name);
      if (!text) return base::Fail(text.error());
      auto key = ParsePublicKey(*text);
      if (!key) {
        warn(base::Sprintf("kelvctl: trusted key %s is unreadable: %v", e.name, key.error()));
        continue;
      }
      add(std::move(*key));
    }
  }
  if (keys.empty()) {
    if (node && !node->Updates.RepoURL().empty())
      return base::Fail(base::Errorf(
          "%s names a package source but no trust root (updates.repo.trust_roots is empty and %s holds no key); a "
          "server with no root accepts nothing",
          kNodeYAML, kTrustedKeysDir));
    auto builtin = ParsePublicKey(kBuiltinReleaseKey);
    if (!builtin) return base::Fail(base::Errorf("the built-in release key does not parse: %w", builtin.error()));
    keys.push_back(std::move(*builtin));
  }
  return keys;
}

base::Result<std::optional<state::NodeState>> loadNodeOrNone() {
  if (::access(paths::At(kNodeYAML).c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<state::NodeState>();
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return std::optional<state::NodeState>(std::move(*node));
}

base::Result<std::vector<PublicKey>> trustedKeys() {
  auto node = loadNodeOrNone();
  if (!node) return base::Fail(node.error());
  return rootKeys(*node ? &**node : nullptr);
}

std::string joinPurposes(const std::set<std::string>& purposes) {
  return textfmt::Join(std::vector<std::string>(purposes.begin(), purposes.end()), ", ");
}

base::Result<repoTrust> newRepoTrust(const std::optional<state::NodeState>& node, const UpdateTrust* trust) {
  std::string repo = node ? node->Updates.RepoURL() : std::string();
  if (repo.empty()) repo = legacySourceURL();
  if (repo.empty()) return base::Fail(ErrNoPackageSource());
  auto roots = rootKeys(node ? &*node : nullptr);
  if (!roots) return base::Fail(roots.error());
  repoTrust t;
  t.repo = repo;
  t.node = node;
  t.roots = std::move(*roots);
  for (const PublicKey& k : t.roots) t.rootIDs.insert(k.ID);
  if (trust) t.trust = *trust;
  t.trust.Normalise();
  return t;
}

base::Result<repoTrust> loadRepoTrust() {
  auto node = loadNodeOrNone();
  if (!node) return base::Fail(node.error());
  auto trust = LoadUpdateTrust();
  if (!trust) return base::Fail(trust.error());
  return newRepoTrust(*node, &*trust);
}

base::Result<std::pair<std::string, std::string>> repoTrust::fetchPair(const std::string& url) {
  auto body = fetchURL(url);
  if (!body) return base::Fail(body.error());
  auto sig = fetchURL(url + ".minisig");
  if (!sig) return base::Fail(base::Errorf("no signature next to %s: %w", url, sig.error()));
  return std::pair{std::move(body->Body), std::move(sig->Body)};
}

base::Result<verified> repoTrust::fetchVerified(const std::string& url, const std::string& purpose) {
  auto got = fetchPair(url);
  if (!got) return base::Fail(got.error());
  return verifySigned(got->first, got->second, purpose);
}

base::Result<verified> repoTrust::verifySigned(std::string_view body, std::string_view sigFile,
                                               const std::string& purpose) {
  auto sig = ParseSignature(sigFile);
  if (!sig) return base::Fail(sig.error());
  if (rootIDs.contains(sig->KeyID)) {
    auto root = VerifyAny(roots, *sig, body);
    if (!root) return base::Fail(root.error());
    return verified{std::string(body), std::move(*sig), std::move(*root), true};
  }
  auto wk = workingKey(sig->KeyID, purpose);
  if (!wk) return base::Fail(wk.error());
  if (base::Error err = Verify(&wk->pub, &*sig, body)) return base::Fail(err);
  return verified{std::string(body), std::move(*sig), wk->pub, false};
}

base::Result<verified> repoTrust::verifyRootSigned(const std::string& url) {
  auto got = fetchPair(url);
  if (!got) return base::Fail(got.error());
  auto sig = ParseSignature(got->second);
  if (!sig) return base::Fail(sig.error());
  auto root = VerifyAny(roots, *sig, got->first);
  if (!root) return base::Fail(base::Errorf("%s: %w", url, root.error()));
  return verified{std::move(got->first), std::move(*sig), std::move(*root), true};
}

base::Result<update::workingKey> repoTrust::workingKey(const std::string& keyID, const std::string& purpose) {
  auto it = certs.find(keyID);
  if (it == certs.end()) {
    auto fetched = fetchWorkingKey(keyID);
    if (!fetched) return base::Fail(fetched.error());
    it = certs.emplace(keyID, std::move(*fetched)).first;
  }
  const update::workingKey& wk = it->second;
  const base::Time at = now().UTC();
  const base::Duration skew(base::Duration::Hour);
  if (at.Before(wk.notBefore.Add(base::Duration(-skew.ns))))
    return base::Fail(refuse("key",
                             "the working key %s is certified from %s, which is in the future; check this server's "
                             "clock (it says %s)",
                             keyID, wk.notBefore.UTC().RFC3339(), at.RFC3339()));
  if (at.After(wk.notAfter.Add(skew)))
    return base::Fail(refuse(
        "key", "the working key %s expired on %s — the panel needs a new working-key certificate from the root key",
        keyID, wk.notAfter.UTC().Format("2006-01-02")));
  if (!wk.purposes.contains(purpose))
    return base::Fail(refuse("key", "the working key %s is certified for %s, not for a %s", keyID,
                             joinPurposes(wk.purposes), purpose));
  if (base::Error err = checkRevoked(keyID)) return base::Fail(err);
  return wk;
}

base::Result<update::workingKey> repoTrust::fetchWorkingKey(const std::string& keyID) {
  const std::string url = repo + "/kelvra/keys/" + keyID + ".cert";
  auto doc = verifyRootSigned(url);
  if (!doc)
    return base::Fail(refuse("key",
                             "signed with key %s, which is not a trusted root and has no certificate a trusted root "
                             "signed (%v). Trusted roots: %s",
                             keyID, doc.error(), rootIDList(roots)));
  if (std::string kind = doc->sig.TrustedKind(); kind != "kelvra-working-key")
    return base::Fail(refuse("key", "%s: this signature is over a %q, not a working-key certificate", url, kind));
  const std::map<std::string, std::string> fields = doc->sig.TrustedFields();
  if (fields.contains("key") ? fields.at("key") != keyID : true)
    return base::Fail(refuse("key", "%s: the certificate's signature is for key %q, not %s", url,
                             fields.contains("key") ? fields.at("key") : std::string(), keyID));
  auto serial = signedInt(fields, "serial"), notBefore = signedInt(fields, "not_before"),
       notAfter = signedInt(fields, "not_after");
  if (!serial || !notBefore || !notAfter || *serial < 1)
    return base::Fail(refuse("key", "%s: the certificate's signed serial or window is unreadable", url));
  std::set<std::string> purposes;
  {
    std::string list = fields.contains("purpose") ? fields.at("purpose") : std::string();
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item(base::ascii::TrimSpace(std::string_view(list).substr(start, comma - start)));
      if (!item.empty()) purposes.insert(item);
      start = comma + 1;
    }
  }
  if (purposes.empty()) return base::Fail(refuse("key", "%s: the certificate names no purpose", url));
  workingKeyCert cert;
  if (auto decoded = base::UnmarshalJSON(doc->body, cert); !decoded)
    return base::Fail(refuse("key", "%s: the certificate is not valid JSON: %v", url, decoded.error()));
  auto pub = ParsePublicKey(base::ascii::TrimSpace(cert.Pubkey));
  if (!pub) return base::Fail(refuse("key", "%s: the certified public key does not parse: %v", url, pub.error()));
  if (pub->ID != keyID || cert.KeyID != keyID)
    return base::Fail(refuse(
        "key", "%s: the certificate body is for key %s, the signature for %s — the signed and unsigned copies disagree",
        url, cert.KeyID, keyID));
  const base::Time from = base::Time::Unix(*notBefore), until = base::Time::Unix(*notAfter);
  auto bodyFrom = base::ParseRFC3339(cert.NotBefore), bodyUntil = base::ParseRFC3339(cert.NotAfter);
  std::set<std::string> bodyPurposes;
  for (const std::string& p : cert.Purpose) bodyPurposes.insert(std::string(base::ascii::TrimSpace(p)));
  if (cert.Serial != *serial || !bodyFrom || !bodyUntil || !bodyFrom->Equal(from) || !bodyUntil->Equal(until) ||
      bodyPurposes != purposes)
    return base::Fail(refuse("key", "%s: the certificate's signed and unsigned copies disagree", url));
  if (!until.After(from)) return base::Fail(refuse("key", "%s: the certificate's window ends before it starts", url));
  const base::Duration window = until.Sub(from);
  if (window > base::Duration(kMaxWindowDays * 24 * base::Duration::Hour))
    return base::Fail(refuse("key",
                             "%s: the certificate is valid for %d days; a working key is certified for a year, never "
                             "more than two",
                             url, window.ns / base::Duration::Hour / 24));
  update::workingKey wk{.pub = std::move(*pub), .serial = *serial, .purposes = purposes, .notBefore = from,
                        .notAfter = until, .issuedBy = doc->key.ID, .comment = cert.Comment};
  trust.Normalise();
  trust.WorkingKeys[keyID] = WorkingKeyTrust{.Serial = wk.serial, .Comment = wk.comment,
                                             .Purpose = std::vector<std::string>(purposes.begin(), purposes.end()),
                                             .NotBefore = from, .NotAfter = until, .IssuedBy = wk.issuedBy,
                                             .SeenAt = now().UTC()};
  return wk;
}

base::Error repoTrust::checkRevoked(const std::string& keyID) {
  if (!revDone) {
    revDone = true;
    auto list = fetchRevocations();
    if (list)
      revs = std::move(*list);
    else
      revErr = list.error();
  }
  if (revErr) return revErr;
  for (const revocationEntry& e : revs->Revoked) {
    if (e.KeyID != keyID) continue;
    if (auto it = trust.WorkingKeys.find(keyID); it != trust.WorkingKeys.end()) it->second.Revoked = true;
    std::string reason(base::ascii::TrimSpace(e.Reason));
    return refuse("key",
                  "the working key %s was revoked by the root key on %s (%s). Nothing it signed is installed. Updates "
                  "resume when the panel publishes with a new working key certified by the root",
                  keyID, e.Since, reason.empty() ? std::string("no reason given") : reason);
  }
  return nullptr;
}

base::Result<revocationList> repoTrust::fetchRevocations() {
  const std::string url = repo + "/kelvra/keys/revocations.json";
  auto doc = verifyRootSigned(url);
  if (!doc)
    return base::Fail(refuse(
        "key", "the root-signed revocation list at %s could not be verified (%v); without it no working key is accepted",
        url, doc.error()));
  if (std::string kind = doc->sig.TrustedKind(); kind != "kelvra-revocations")
    return base::Fail(refuse("key", "%s: this signature is over a %q, not a revocation list", url, kind));
  auto serial = signedInt(doc->sig.TrustedFields(), "serial");
  if (!serial || *serial < 1)
    return base::Fail(refuse("key", "%s: the revocation list's signed serial is unreadable", url));
  revocationList list;
  if (auto decoded = base::UnmarshalJSON(doc->body, list); !decoded)
    return base::Fail(refuse("key", "%s: the revocation list is not valid JSON: %v", url, decoded.error()));
  if (list.Serial != *serial)
    return base::Fail(refuse("key", "%s: the revocation list's signed and unsigned serials disagree", url));
  if (*serial < trust.RevocationSerial)
    return base::Fail(refuse("key",
                             "%s carries revocation list serial %d, but this server has already verified serial %d — "
                             "an older list is how a revoked key would come back",
                             url, *serial, trust.RevocationSerial));
  trust.RevocationSerial = *serial;
  return list;
}

}  // namespace kelvra::update
