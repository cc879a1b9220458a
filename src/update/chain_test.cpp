#include "update/chain.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "http/client.hpp"
#include "update/fetch.hpp"
#include "update/repo.hpp"
#include "update/repo_testing.hpp"
#include "update/update_testing.hpp"

namespace kelvra::update {
namespace {

using testing::CertSpec;
using testing::MinisignKey;
using testing::TestRepo;
using testing::TestSigner;
using D = base::Duration;

const base::Time kT0 = base::ParseRFC3339("2026-06-01T00:00:00Z").value();

base::Time Plus(base::Time t, int64_t minutes) { return t.Add(D(minutes * D::Minute)); }

using testing::KindOf;

void WriteNodeYAML(const std::string& url, const std::vector<std::string>& roots) {
  std::string yaml = "roles: [web]\nupdates:\n  repo:\n";
  if (!url.empty()) yaml += "    url: " + url + "\n";
  if (!roots.empty()) {
    yaml += "    trust_roots:\n";
    for (std::string r : roots) {
      for (size_t nl; (nl = r.find('\n')) != std::string::npos;) r.replace(nl, 1, "\\n");
      yaml += "      - \"" + r + "\"\n";
    }
  }
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml);
}

TEST(TrustRoots, Sources) {
  kelvra::testing::ScopedRoot root;
  // Nothing configured: the built-in release key alone.
  auto keys = trustedKeys();
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, builtinRootID());
  EXPECT_EQ(builtinRootID().size(), 16u);

  // A repository and no root: nothing is trusted.
  WriteNodeYAML("https://repo.example.test", {});
  ASSERT_EQ(::mkdir(paths::At("/etc/kelvra/trusted-keys.d").c_str(), 0755), 0);
  keys = trustedKeys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Message(),
            "/etc/kelvra/node.yaml names a package source but no trust root (updates.repo.trust_roots is empty and "
            "/etc/kelvra/trusted-keys.d holds no key); a server with no root accepts nothing");
  auto trust = newRepoTrust(loadNodeOrNone().value(), nullptr);
  ASSERT_FALSE(trust);

  // node.yaml's roots first, then the ".pub" files in name order, each id once.
  TestSigner a, b, c;
  WriteNodeYAML("https://repo.example.test", {"untrusted comment: a\n" + a.KeyLine(), " " + b.KeyLine() + " "});
  const std::string dir = paths::At("/etc/kelvra/trusted-keys.d/");
  kelvra::testing::WriteFile(dir + "2-c.pub", c.PublicKeyFile());
  kelvra::testing::WriteFile(dir + "1-a.pub", a.PublicKeyFile());
  kelvra::testing::WriteFile(dir + "0-bad.pub", "not a key\n");
  kelvra::testing::WriteFile(dir + "3-ignored.key", TestSigner().PublicKeyFile());
  ::mkdir((dir + "4-dir.pub").c_str(), 0755);
  ::testing::internal::CaptureStderr();
  keys = trustedKeys();
  std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(keys) << keys.error().Message();
  std::vector<std::string> ids;
  for (const PublicKey& k : *keys) ids.push_back(k.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{a.ID(), b.ID(), c.ID()}));
  EXPECT_EQ(warned, "kelvctl: trusted key 0-bad.pub is unreadable: public key: not base64: illegal base64 data at "
                    "input byte 3\n");

  // A node.yaml root that does not parse fails the call.
  WriteNodeYAML("https://repo.example.test", {a.KeyLine(), "bogus"});
  keys = trustedKeys();
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().Message().starts_with(
      "updates.repo.trust_roots[1] in /etc/kelvra/node.yaml does not parse: public key: not base64: "))
      << keys.error().Message();
}

TEST(RepoLocation, RootAndHost) {
  struct Case {
    std::string url, root;
  } roots[] = {
      {"https://user:secret@repo.example.test/entitled/abc/", "https://repo.example.test"},
      {"https://repo.example.test/path/a@b/", "https://repo.example.test/path/a@b"},
      {"repo.example.test/kelvra//", "repo.example.test/kelvra"},
      {"http://u@repo.example.test:8443", "http://repo.example.test:8443"},
  };
  for (const Case& c : roots) EXPECT_EQ(repoRoot(c.url), c.root) << c.url;
  EXPECT_EQ(repoHost("https://repo.example.test:8443/kelvra/x"), "repo.example.test:8443");
  EXPECT_EQ(repoHost("repo.example.test/kelvra"), "repo.example.test");
}

TEST(RepoLocation, NodeYAMLThenOlderSources) {
  kelvra::testing::ScopedRoot root;
  auto url = repoURL();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(),
            "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml, then run kelvctl "
            "reconcile");
  const std::string sources = paths::At("/etc/apt/sources.list.d/");
  kelvra::testing::WriteFile(sources + "kelvra-fleet.sources",
                             "Types: deb\nURIs: https://fleet.example.test/kelvra/\nSuites: stable\n");
  EXPECT_EQ(repoURL().value_or("?"), "https://fleet.example.test/kelvra");
  kelvra::testing::WriteFile(sources + "kelvra.sources.kelvra-parked",
                             "Types: deb\nURIs: https://u:p@parked.example.test/entitled/k/\nSuites: stable\n");
  EXPECT_EQ(repoURL().value_or("?"), "https://parked.example.test");
  kelvra::testing::WriteFile(sources + "kelvra.sources",
                             "Types: deb\nURIs: https://old.example.test/\nSuites: stable\nSigned-By: /etc/k.gpg\n");
  state::UpdatesConfig cfg;
  EXPECT_FALSE(repoUpdatesConfig(cfg));
  EXPECT_EQ(cfg.Repo.URL, "https://old.example.test");
  EXPECT_EQ(cfg.Repo.Keyring, "/etc/k.gpg");
  WriteNodeYAML("https://new.example.test//", {});
  EXPECT_EQ(repoURL().value_or("?"), "https://new.example.test");
  EXPECT_FALSE(repoUpdatesConfig(cfg));
  EXPECT_EQ(cfg.Repo.URL, "https://new.example.test");
  EXPECT_EQ(cfg.Repo.Keyring, "");
}

// One repository over HTTPS for the chain's cases; each case builds the
// documents it needs and a fresh trust object at a time of its choosing.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fetchURL;
    fetchURL = [this](const std::string& url) { return curlFetch(url, repo.files.caFile()); };
    WriteNodeYAML(repo.url(), {root.KeyLine(), mroot.KeyLine()});
    repo.PutRevocations(root, 5);
  }
  void TearDown() override { fetchURL = saved_; }

  repoTrust Trust(base::Time now, const UpdateTrust* state = nullptr) {
    auto t = newRepoTrust(loadNodeOrNone().value(), state);
    EXPECT_TRUE(t) << t.error().Message();
    t->now = [now] { return now; };
    return std::move(*t);
  }
  // A document at path signed by the signer.
  template <class Signer>
  std::string Doc(const std::string& path, const Signer& s, const std::string& body = "{\"doc\": 1}\n") {
    repo.Put(path, body, s.SignFile(body, "kelvra-manifest package=kelvra-agent"));
    return repo.url() + "/" + path;
  }
  static CertSpec Window(base::Time from, base::Time until, std::vector<std::string> purposes = {"latest", "manifest"}) {
    CertSpec c;
    c.notBefore = from;
    c.notAfter = until;
    c.purposes = std::move(purposes);
    return c;
  }

  kelvra::testing::ScopedRoot dir;
  TestRepo repo;
  TestSigner root;
  MinisignKey mroot;  // a second root, made by minisign
  std::function<base::Result<Fetched>(const std::string&)> saved_;
};

TEST_F(Chain, RootSignedDocumentFetchesNoCertificate) {
  for (bool byMinisign : {false, true}) {
    std::string url = byMinisign ? Doc("kelvra/stable/latest.json", mroot) : Doc("kelvra/stable/latest.json", root);
    repoTrust t = Trust(kT0);
    repo.files.ClearRequests();
    auto v = t.fetchVerified(url, "any purpose at all");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(v->byRoot);
    EXPECT_EQ(v->key.ID, byMinisign ? mroot.ID() : root.ID());
    EXPECT_EQ(v->body, "{\"doc\": 1}\n");
    EXPECT_EQ(repo.files.Requests(), (std::vector<std::string>{"GET /repo/kelvra/stable/latest.json",
                                                               "GET /repo/kelvra/stable/latest.json.minisig"}));
  }
}

TEST_F(Chain, CertifiedWorkingKeyAndItsWindow) {
  MinisignKey work;  // a working key of minisign's, certified by the test signer's root
  repo.PutCert(root, work, Window(kT0, Plus(kT0, 365 * 24 * 60)));
  const std::string url = Doc("kelvra/releases/kelvra-agent/1.0/manifest.json", work);
  const base::Time until = Plus(kT0, 365 * 24 * 60);
  struct Case {
    base::Time now;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {Plus(until, 30), ""},
      {Plus(until, 61), "the working key " + work.ID() +
                            " expired on 2027-06-01 — the panel needs a new working-key certificate from the root key"},
      {Plus(kT0, -30), ""},
      {Plus(kT0, -120), "the working key " + work.ID() +
                            " is certified from 2026-06-01T00:00:00Z, which is in the future; check this server's "
                            "clock (it says 2026-05-31T22:00:00Z)"},
  };
  // One trust object through every clock reading: the window is tested on
  // every use, not only when the certificate is fetched.
  base::Time now;
  repoTrust t = Trust(kT0);
  t.now = [&now] { return now; };
  repo.files.ClearRequests();
  for (const Case& c : cases) {
    now = c.now;
    auto v = t.fetchVerified(url, "manifest");
    if (c.refusal.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_FALSE(v->byRoot);
      EXPECT_EQ(v->key.ID, work.ID());
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.refusal);
      EXPECT_EQ(KindOf(v.error()), "key");
    }
  }
  // The certificate and the revocation list were each fetched once.
  int certs = 0, revs = 0;
  for (const std::string& r : repo.files.Requests()) {
    certs += r == "GET /repo/kelvra/keys/" + work.ID() + ".cert";
    revs += r == "GET /repo/kelvra/keys/revocations.json";
  }
  EXPECT_EQ(certs, 1);
  EXPECT_EQ(revs, 1);
  const WorkingKeyTrust& rec = t.trust.WorkingKeys.at(work.ID());
  EXPECT_EQ(rec.Serial, 1);
  EXPECT_EQ(rec.IssuedBy, root.ID());
  EXPECT_EQ(rec.Purpose, (std::vector<std::string>{"latest", "manifest"}));
  EXPECT_EQ(rec.Comment, "test working key");
  EXPECT_TRUE(rec.NotAfter.Equal(until));
  EXPECT_FALSE(rec.Revoked);
}

TEST_F(Chain, PurposesAndWindowLength) {
  TestSigner latestOnly, twoYears, tooLong;
  repo.PutCert(mroot, latestOnly, Window(kT0, Plus(kT0, 60 * 24 * 60), {"latest"}));
  repo.PutCert(root, twoYears, Window(kT0, Plus(kT0, 732 * 24 * 60)));
  CertSpec longer = Window(kT0, Plus(kT0, 732 * 24 * 60).Add(D(D::Second)));
  repo.PutCert(root, tooLong, longer);
  repoTrust t = Trust(Plus(kT0, 60));
  auto v = t.fetchVerified(Doc("a.json", latestOnly), "manifest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the working key " + latestOnly.ID() + " is certified for latest, not for a manifest");
  EXPECT_TRUE(t.fetchVerified(Doc("a.json", latestOnly), "latest"));
  EXPECT_TRUE(t.fetchVerified(Doc("b.json", twoYears), "manifest"));
  v = t.fetchVerified(Doc("c.json", tooLong), "manifest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), repo.url() + "/kelvra/keys/" + tooLong.ID() +
                                     ".cert: the certificate is valid for 732 days; a working key is certified for a "
                                     "year, never more than two");
  EXPECT_EQ(KindOf(v.error()), "key");
}

TEST_F(Chain, CertificateChecksInOrder) {
  TestSigner work, other, stranger;
  const std::string certURL = repo.url() + "/kelvra/keys/" + work.ID() + ".cert";
  const CertSpec good = Window(kT0, Plus(kT0, 24 * 60));
  auto signedAs = [&](std::string trusted) {
    CertSpec c = good;
    c.trusted = std::move(trusted);
    return c;
  };
  const std::string fields = " serial=1 not_before=" + std::to_string(kT0.Unix()) +
                             " not_after=" + std::to_string(Plus(kT0, 24 * 60).Unix());
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string message;
  } cases[] = {
      {"no certificate", [&] { repo.files.Remove("/repo/kelvra/keys/" + work.ID() + ".cert"); },
       "signed with key " + work.ID() + ", which is not a trusted root and has no certificate a trusted root signed (" +
           certURL + ": 404 Not Found). Trusted roots: " + root.ID() + ", " + mroot.ID()},
      {"signed by a stranger", [&] { repo.PutCert(stranger, work, good); },
       "signed with key " + work.ID() + ", which is not a trusted root and has no certificate a trusted root signed (" +
           certURL + ": signature was made by a different key: signed with " + stranger.ID() + ", trusted keys are " +
           root.ID() + ", " + mroot.ID() + " (last: signature was made by a different key: signed with " +
           stranger.ID() + ", pinned key is " + mroot.ID() + ")). Trusted roots: " + root.ID() + ", " + mroot.ID()},
      {"other kind", [&] { repo.PutCert(root, work, signedAs("kelvra-revocations serial=1")); },
       certURL + ": this signature is over a \"kelvra-revocations\", not a working-key certificate"},
      {"signed for another key", [&] { repo.PutCert(root, work, signedAs("kelvra-working-key key=" + other.ID() + fields + " purpose=latest")); },
       certURL + ": the certificate's signature is for key \"" + other.ID() + "\", not " + work.ID()},
      {"serial zero", [&] { repo.PutCert(root, work, signedAs("kelvra-working-key key=" + work.ID() + " serial=0 not_before=1 not_after=2 purpose=latest")); },
       certURL + ": the certificate's signed serial or window is unreadable"},
      {"window unreadable", [&] { repo.PutCert(root, work, signedAs("kelvra-working-key key=" + work.ID() + " serial=1 not_before=x not_after=2 purpose=latest")); },
       certURL + ": the certificate's signed serial or window is unreadable"},
      {"no purpose", [&] { repo.PutCert(root, work, signedAs("kelvra-working-key key=" + work.ID() + fields + " purpose=,")); },
       certURL + ": the certificate names no purpose"},
      {"body not JSON", [&] { repo.Put("kelvra/keys/" + work.ID() + ".cert", "{", root.SignFile("{", testing::certTrusted(work.ID(), good))); },
       certURL + ": the certificate is not valid JSON: unexpected end of JSON input"},
      {"body for another key", [&] {
         std::string body = testing::certBody(work.ID(), other.KeyLine(), good);
         repo.Put("kelvra/keys/" + work.ID() + ".cert", body, root.SignFile(body, testing::certTrusted(work.ID(), good)));
       },
       certURL + ": the certificate body is for key " + work.ID() + ", the signature for " + work.ID() +
           " — the signed and unsigned copies disagree"},
      {"purposes disagree", [&] { repo.PutCert(root, work, signedAs("kelvra-working-key key=" + work.ID() + fields + " purpose=latest")); },
       certURL + ": the certificate's signed and unsigned copies disagree"},
      {"window ends before it starts", [&] {
         CertSpec c = Window(Plus(kT0, 10), kT0);
         repo.PutCert(root, work, c);
       },
       certURL + ": the certificate's window ends before it starts"},
  };
  const std::string url = Doc("doc.json", work);
  for (const Case& c : cases) {
    c.publish();
    repoTrust t = Trust(Plus(kT0, 60));
    auto v = t.fetchVerified(url, "latest");
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), c.message) << c.name;
    EXPECT_EQ(KindOf(v.error()), "key") << c.name;
    EXPECT_TRUE(t.certs.empty()) << c.name;
  }
}

TEST_F(Chain, CertificateBodyFreedoms) {
  TestSigner work;
  const CertSpec c = Window(kT0, Plus(kT0, 24 * 60), {"manifest", "latest"});
  // Another zone for the same instants, an unknown key and any comment.
  std::string body = "{\"schema\": 9, \"key_id\": \"" + work.ID() + "\", \"pubkey\": \"  " + work.KeyLine() +
                     "\\n\", \"comment\": \"anything \\\"at all\\\"\", \"purpose\": [\" latest\", \"manifest \"],"
                     " \"not_before\": \"2026-06-01T02:00:00+02:00\", \"not_after\": \"2026-06-01T19:00:00-05:00\","
                     " \"serial\": 1, \"extra\": {\"x\": [1]}}";
  repo.Put("kelvra/keys/" + work.ID() + ".cert", body, root.SignFile(body, testing::certTrusted(work.ID(), c)));
  repoTrust t = Trust(Plus(kT0, 60));
  auto v = t.fetchVerified(Doc("d.json", work), "latest");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(t.trust.WorkingKeys.at(work.ID()).Comment, "anything \"at all\"");
}

TEST_F(Chain, Revocations) {
  TestSigner work, revoked;
  repo.PutCert(root, work, Window(kT0, Plus(kT0, 24 * 60)));
  repo.PutCert(root, revoked, Window(kT0, Plus(kT0, 24 * 60)));
  const std::string workDoc = Doc("w.json", work), revokedDoc = Doc("r.json", revoked);
  UpdateTrust state;
  state.RevocationSerial = 5;

  // Equal serial: accepted, and the serial stays.
  repoTrust t = Trust(Plus(kT0, 60), &state);
  ASSERT_TRUE(t.fetchVerified(workDoc, "latest"));
  EXPECT_EQ(t.trust.RevocationSerial, 5);

  // Higher: accepted and raised; the revoked key is refused and marked.
  repo.PutRevocations(mroot, 7, {{revoked.ID(), "2026-05-30", "  key leaked  "}});
  t = Trust(Plus(kT0, 60), &state);
  ASSERT_TRUE(t.fetchVerified(workDoc, "latest"));
  EXPECT_EQ(t.trust.RevocationSerial, 7);
  auto v = t.fetchVerified(revokedDoc, "latest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the working key " + revoked.ID() +
                                     " was revoked by the root key on 2026-05-30 (key leaked). Nothing it signed is "
                                     "installed. Updates resume when the panel publishes with a new working key "
                                     "certified by the root");
  EXPECT_EQ(KindOf(v.error()), "key");
  ASSERT_FALSE(t.trust.Save());
  auto saved = LoadUpdateTrust();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->WorkingKeys.at(revoked.ID()).Revoked);
  EXPECT_FALSE(saved->WorkingKeys.at(work.ID()).Revoked);
  EXPECT_EQ(saved->RevocationSerial, 7);

  // Lower than the verified serial: refused, and every working key with it.
  repo.PutRevocations(root, 6);
  t = Trust(Plus(kT0, 60), &*saved);
  repo.files.ClearRequests();
  const std::string older = repo.url() + "/kelvra/keys/revocations.json carries revocation list serial 6, but this "
                                         "server has already verified serial 7 — an older list is how a revoked key "
                                         "would come back";
  v = t.fetchVerified(workDoc, "latest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), older);
  // The failure is remembered: the list is not fetched again in this operation.
  v = t.fetchVerified(revokedDoc, "latest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), older);
  int lists = 0;
  for (const std::string& r : repo.files.Requests()) lists += r == "GET /repo/kelvra/keys/revocations.json";
  EXPECT_EQ(lists, 1);

  // No list at all: nothing a working key signed is accepted.
  repo.files.Remove("/repo/kelvra/keys/revocations.json");
  t = Trust(Plus(kT0, 60));
  v = t.fetchVerified(workDoc, "latest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the root-signed revocation list at " + repo.url() +
                                     "/kelvra/keys/revocations.json could not be verified (" + repo.url() +
                                     "/kelvra/keys/revocations.json: 404 Not Found); without it no working key is "
                                     "accepted");
}

TEST_F(Chain, FetchFailures) {
  // More than 1 MiB: the cut document fails its signature.
  std::string big(kFetchLimit + 10, 'x');
  repo.Put("big.json", big, root.SignFile(big, "kelvra-manifest"));
  repoTrust t = Trust(kT0);
  auto v = t.fetchVerified(repo.url() + "/big.json", "manifest");
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrBadSignature())) << v.error().Message();
  EXPECT_EQ(KindOf(v.error()), "");
  // Exactly the limit still verifies.
  std::string full(kFetchLimit, 'y');
  repo.Put("full.json", full, root.SignFile(full, "kelvra-manifest"));
  EXPECT_TRUE(t.fetchVerified(repo.url() + "/full.json", "manifest"));

  v = t.fetchVerified(repo.url() + "/missing.json", "manifest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), repo.url() + "/missing.json: 404 Not Found");
  repo.files.Put("/repo/nosig.json", "{}");
  v = t.fetchVerified(repo.url() + "/nosig.json", "manifest");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "no signature next to " + repo.url() + "/nosig.json: " + repo.url() + "/nosig.json.minisig: 404 Not Found");
  repo.files.Put("/repo/gone.json", kelvra::testing::HttpsFiles::Answer{.body = "x", .status = "410 Gone"});
  EXPECT_EQ(t.fetchVerified(repo.url() + "/gone.json", "manifest").error().Message(),
            repo.url() + "/gone.json: 410 Gone");
  // An unknown signer fetches its certificate, and without one is refused.
  TestSigner stranger;
  v = t.fetchVerified(Doc("s.json", stranger), "manifest");
  ASSERT_FALSE(v);
  EXPECT_EQ(KindOf(v.error()), "key");
}

// The file server the chain's tests stand on: HEAD, chosen status lines, slow
// answers and its request log.
TEST(FileServer, HeadStatusSlowAndLog) {
  kelvra::testing::HttpsFiles files;
  files.Put("/doc", "twelve bytes");
  files.Put("/slow", kelvra::testing::HttpsFiles::Answer{.body = "late", .delay_ms = 1500});
  files.Put("/teapot", kelvra::testing::HttpsFiles::Answer{.body = "x", .status = "418 I'm a teapot"});
  auto head = http::Call({.method = "HEAD", .url = files.base() + "/doc", .ca_file = files.caFile()});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "12");
  EXPECT_EQ(head->body, "");
  auto tea = curlFetch(files.base() + "/teapot", files.caFile());
  ASSERT_FALSE(tea);
  EXPECT_EQ(tea.error().Message(), files.base() + "/teapot: 418 I'm a teapot");
  auto slow = http::Call({.url = files.base() + "/slow", .timeout = std::chrono::milliseconds(300), .ca_file = files.caFile()});
  EXPECT_FALSE(slow);
  // Without the test CA the server is not trusted.
  EXPECT_FALSE(curlFetch(files.base() + "/doc"));
  EXPECT_EQ(files.Requests(), (std::vector<std::string>{"HEAD /doc", "GET /teapot", "GET /slow"}));
}

}  // namespace
}  // namespace kelvra::update
