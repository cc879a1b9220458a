/*
 * Exercises the verification functions against a signed test repository and checks results,
 * messages, alarms and log lines. The fixture builds the trust chain anew for each test: a root
 * certifies a working key, which signs the documents, and a signer without a certificate plays the
 * unknown key. The process-wide hooks fetchURL, policyReader and aptGetRunner are replaced as
 * needed and put back in TearDown. Ago counts in minutes, and a negative argument lies in the
 * future.
 */
#include "update/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "update/fetch.hpp"
#include "update/origins.hpp"
#include "update/repo_testing.hpp"
#include "update/update_testing.hpp"

namespace kelvra::update {
namespace {

using testing::ArtifactSpec;
using testing::CertSpec;
using testing::KeySpec;
using testing::LatestSpec;
using testing::TestRepo;
using testing::TestSigner;
using D = base::Duration;

using testing::Ago;
using testing::KindOf;

// A repository over loopback HTTPS with one root and one working key
// certified for both purposes; node.yaml names both.
class Verify : public ::testing::Test {
 protected:
  // The previous hooks are kept first, then node.yaml is written and the repository gets its
  // revocations and certificate, so that a later Trust() finds a complete chain.
  void SetUp() override {
    saved_ = fetchURL;
    // The lambda captures this and reads the CA file of this fixture's repository, so it must not
    // stay installed after the fixture is gone.
    fetchURL = [this](const std::string& url) { return curlFetch(url, repo.files.caFile()); };
    savedPolicy_ = policyReader();
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                               "roles: [web]\nupdates:\n  repo:\n    url: " + repo.url() + "\n    trust_roots:\n      - \"" +
                                   root.KeyLine() + "\"\n");
    repo.PutRevocations(root, 3);
    CertSpec c;
    // 24 * 60 minutes is one day back, and -300 * 24 * 60 is 300 days ahead, so the certificate is
    // valid now.
    c.notBefore = Ago(24 * 60);
    c.notAfter = Ago(-300 * 24 * 60);
    repo.PutCert(root, work, c);
  }
  // Runs even when a failed ASSERT ended the test body early. The hooks may then still hold
  // lambdas that capture the fixture or locals of the body.
  void TearDown() override {
    fetchURL = saved_;
    policyReader() = savedPolicy_;
    // There is no saved copy of the runner; a lambda with the default behaviour takes its place.
    aptGetRunner() = [](const std::vector<std::string>& args) { return sys::RunV("apt-get", args); };
  }
  // Loads the trust state afresh on each call, so what a test changed only in an earlier repoTrust
  // is not carried over. EXPECT is used because the ASSERT macros need a function returning void.
  repoTrust Trust() {
    auto t = loadRepoTrust();
    EXPECT_TRUE(t) << t.error().Message();
    return std::move(*t);
  }
  // Digest and length are both computed from the body, so the manifest entry matches exactly those
  // bytes.
  static ArtifactSpec Art(const std::string& name, const std::string& body) {
    return ArtifactSpec{.name = name, .sha512 = testing::sha512Hex(body), .length = static_cast<int64_t>(body.size())};
  }
  // Log lines are appended to the fixture's vector in call order, which lets the tests compare
  // whole sequences.
  opreg::Ctx Ctx() {
    return opreg::Ctx{.Actor = "tester", .Log = [this](const std::string& l) { log.push_back(l); }};
  }

  // Declared first, so it is built before the other members and destroyed after them.
  kelvra::testing::ScopedRoot dir;
  TestRepo repo;
  // root signs the revocations and the certificate, work the repository documents.
  TestSigner root, work;
  std::vector<std::string> log;
  std::function<base::Result<Fetched>(const std::string&)> saved_;
  std::function<base::Result<aptPolicy>(const std::string&)> savedPolicy_;
};

// Each table case is signed by the certified working key over its own body, so the refusals come
// from verifyLatest's checks and not from the chain.
TEST_F(Verify, LatestStatement) {
  // Signed ten minutes ago, expiring in one day. The good case needs whole seconds from Ago, since
  // the signed fields hold nothing finer.
  const base::Time signedAt = Ago(10), expires = Ago(-60 * 24);
  LatestSpec good{.channel = "stable", .signedAt = signedAt, .expiresAt = expires, .packages = {{"kelvra-agent", "1.2"}}};
  const std::string path = "kelvra/stable/latest.json";
  // The order of the checks is tested too: the case without a signed expiry has a body that is not
  // JSON, yet the expiry is what gets reported. In the last case the body is one millisecond later
  // than the signature, which is still the good one.
  struct Case {
    const char* name;
    std::string body, trusted;
    std::string error;  // empty: accepted
  } cases[] = {
      {"good", testing::latestBody(good), testing::latestTrusted(good), ""},
      {"another kind", testing::latestBody(good), "kelvra-manifest channel=stable signed=1 expires=2",
       "this signature is over a \"kelvra-manifest\", not a latest statement"},
      {"signed for another channel", testing::latestBody(good),
       base::Sprintf("kelvra-latest channel=beta signed=%d expires=%d", signedAt.Unix(), expires.Unix()),
       "this statement is for channel \"beta\", not \"stable\""},
      {"no signed expiry", "not even JSON", base::Sprintf("kelvra-latest channel=stable signed=%d", signedAt.Unix()),
       "the statement's signed expiry is unreadable: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"unreadable signed time", testing::latestBody(good),
       base::Sprintf("kelvra-latest channel=stable signed=x expires=%d", expires.Unix()),
       "the statement's signed timestamp is unreadable: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"body not JSON", "{", testing::latestTrusted(good), ""},
      {"body for another channel",
       testing::latestBody(LatestSpec{.channel = "beta", .signedAt = signedAt, .expiresAt = expires}),
       testing::latestTrusted(good), "the statement body is for channel \"beta\""},
      {"expiry a fraction of a second off",
       testing::latestBody(LatestSpec{.signedAt = signedAt, .expiresAt = expires.Add(D(D::Millisecond))}),
       testing::latestTrusted(good), "the statement's signed and unsigned timestamps disagree"},
  };
  for (const Case& c : cases) {
    repo.Put(path, c.body, work.SignFile(c.body, c.trusted));
    repoTrust t = Trust();
    auto st = verifyLatest(t, "stable");
    // This case has an empty error in the table, so it must be caught before the branch for
    // accepted ones. Only the start of the message is fixed; the rest is the decoder's text.
    if (std::string(c.name) == "body not JSON") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Message().starts_with("the statement is not valid JSON: ")) << st.error().Message();
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(st->signedBy, work.ID());
      EXPECT_TRUE(st->ExpiresAt.Equal(expires));
      EXPECT_EQ(st->Packages.at("kelvra-agent"), "1.2");
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  // A key refusal of the chain stays recognisable.
  TestSigner stranger;
  // Body and signed fields are the accepted ones; only the signer differs, a key the root never
  // certified.
  repo.Put(path, testing::latestBody(good), stranger.SignFile(testing::latestBody(good), testing::latestTrusted(good)));
  repoTrust t = Trust();
  auto st = verifyLatest(t, "stable");
  ASSERT_FALSE(st);
  EXPECT_EQ(KindOf(st.error()), "key");
}

TEST_F(Verify, ReleaseManifest) {
  // The version has an epoch, "1:", which must appear unchanged in the path, the signed fields and
  // the body.
  const std::string pkg = "kelvra-agent", ver = "1:2.0-1";
  const std::string path = "kelvra/releases/kelvra-agent/1:2.0-1/manifest.json";
  const std::string digest = testing::sha512Hex("x");
  // The good manifest carries its second digest in capitals, to show that either case is accepted.
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string good = testing::manifestBody(pkg, ver, {{"a.deb", "amd64", digest, 1}, {"b.deb", "arm64", upper, 2}});
  const std::string trusted = testing::manifestTrusted(pkg, ver);
  // Each refused case departs from the good one in one place. Signed as 2.0-1, the version lacks
  // its epoch; substr(1) cuts the 128-digit digest to 127; and the missing length sits in the
  // second artifact, so looking at the first alone would not find it.
  struct Case {
    const char* name;
    std::string body, trusted, error;
  } cases[] = {
      {"good, an upper-case digest included", good, trusted, ""},
      {"another kind", good, "kelvra-latest package=kelvra-agent version=1:2.0-1",
       "kelvra-agent 1:2.0-1: this signature is over a \"kelvra-latest\", not a release manifest"},
      {"signed for another package", good, testing::manifestTrusted("kelvra-panel", ver),
       "kelvra-agent 1:2.0-1: the signature says this manifest is for \"kelvra-panel\""},
      {"signed for another version", good, testing::manifestTrusted(pkg, "2.0-1"),
       "kelvra-agent 1:2.0-1: the signature says version \"2.0-1\" — refusing to install a version the signature "
       "does not name"},
      {"body for another version", testing::manifestBody(pkg, "1:2.0-2", {{"a.deb", "amd64", digest, 1}}), trusted,
       "kelvra-agent 1:2.0-1: the manifest body describes kelvra-agent 1:2.0-2 — the signed and unsigned copies "
       "disagree"},
      {"no artifact", testing::manifestBody(pkg, ver, {}), trusted, "kelvra-agent 1:2.0-1: the manifest names no artifact"},
      {"127-digit digest", testing::manifestBody(pkg, ver, {{"a.deb", "amd64", digest.substr(1), 1}}), trusted,
       "kelvra-agent 1:2.0-1: artifact \"a.deb\" has no usable SHA-512"},
      {"the second artifact without length",
       testing::manifestBody(pkg, ver, {{"a.deb", "amd64", digest, 1}, {"b.deb", "amd64", digest, 0}}), trusted,
       "kelvra-agent 1:2.0-1: artifact \"b.deb\" has no length"},
  };
  for (const Case& c : cases) {
    repo.Put(path, c.body, work.SignFile(c.body, c.trusted));
    repoTrust t = Trust();
    auto m = verifyManifest(t, pkg, ver);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
      EXPECT_EQ(m->signedBy, work.ID());
      // The working key signed this, so the flag stays false although the chain leads back to a
      // root.
      EXPECT_FALSE(m->signedByRoot);
      ASSERT_EQ(m->Artifacts.size(), 2u);
      // The digest comes back as written; verifyManifest does not change its case.
      EXPECT_EQ(m->Artifacts[1].SHA512, upper);
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.error) << c.name;
    }
  }
  // With the document gone the fetch fails, and the error must still name package and version in
  // front of the address and the status.
  repo.files.Remove("/repo/" + path);
  repoTrust t = Trust();
  auto m = verifyManifest(t, pkg, ver);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "kelvra-agent 1:2.0-1: " + repo.url() + "/" + path + ": 404 Not Found");
}

// The manifest is built in memory with signedByRoot set by hand, so no signature is involved;
// pinKeys goes by the flag alone.
TEST_F(Verify, PinnedKeys) {
  TestSigner fresh, other;
  // One key for each way through the loop: already trusted, not parsable, new, and with a line
  // break in its comment. The ids are mere labels, and only the broken key's label is ever logged.
  const std::vector<KeySpec> keys = {
      {"already", root.KeyLine(), "the root we trust"},
      {"broken", "not a key", "x"},
      {"fresh", fresh.KeyLine(), "release root 2027"},
      {"sneaky", other.KeyLine(), "line one\ntrusted comment: forged"},
  };
  releaseManifest m{.Version = "1.2", .Keys = {}, .signedByRoot = true};
  for (const KeySpec& k : keys) m.Keys.push_back({k.id, k.publicKey, k.comment});
  opreg::Ctx ctx = Ctx();

  // Signed by a working key: nothing pinned.
  m.signedByRoot = false;
  EXPECT_TRUE(pinKeys(&ctx, m).empty());
  // All four keys are counted, the broken and the known one included, because the signer is judged
  // before any key is looked at.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "release 1.2 ships 4 key(s) but is signed by a working key, not a root — not pinned"}));
  log.clear();

  m.signedByRoot = true;
  EXPECT_EQ(pinKeys(&ctx, m), (std::vector<std::string>{fresh.ID()}));
  // Three lines for four keys: the one already trusted is passed over silently.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("release 1.2 ships a key that does not parse (broken): ")) << log[0];
  EXPECT_EQ(log[1], "pinned a new release signing key: " + fresh.ID() + " (release root 2027)");
  EXPECT_EQ(log[2], "release 1.2 ships key " + other.ID() + " with a line break in its comment — not pinned");
  const std::string file = paths::At("/etc/kelvra/trusted-keys.d/" + fresh.ID() + ".pub");
  // pinKeys encodes the key line again from the parsed parts; equality with KeyLine shows that
  // nothing is lost on the way.
  EXPECT_EQ(kelvra::testing::ReadFile(file), "untrusted comment: release root 2027\n" + fresh.KeyLine() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(trustedKeysDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // F_OK asks only whether the file exists, so a result other than 0 means none was made for the
  // refused key.
  EXPECT_NE(::access(paths::At("/etc/kelvra/trusted-keys.d/" + other.ID() + ".pub").c_str(), F_OK), 0);

  // The pinned key is a root now: the same manifest pins nothing and says nothing of it.
  log.clear();
  // Removes the broken key at index 1 and then the last one, which leaves the two that are trusted
  // by now.
  m.Keys.erase(m.Keys.begin() + 1);
  m.Keys.pop_back();
  EXPECT_TRUE(pinKeys(&ctx, m).empty());
  EXPECT_TRUE(log.empty());
  auto roots = trustedKeys();
  ASSERT_TRUE(roots);
  // The root named in node.yaml and the one read back from the pinned file.
  EXPECT_EQ(roots->size(), 2u);
}

// One repoTrust serves all the steps, so the floor set at the start holds for every later plan.
TEST_F(Verify, PlanFloorAndDowngrades) {
  // The statement lists 1.5: the floor rises before anything is installed.
  LatestSpec l{.signedAt = Ago(1), .expiresAt = Ago(-600), .packages = {{"kelvra-agent", "1.5"}}};
  repo.PutLatest(work, l);
  // The version string doubles as the package's content, so the manifest for 1.4.9 gives a length
  // of 5.
  for (const char* v : {"1.4.9", "1.6"})
    repo.PutManifest(work, "kelvra-agent", v, {Art(std::string("kelvra-agent_") + v + "_amd64.deb", v)});
  // curl comes from the distribution: no manifest, never checked.
  policyReader() = [](const std::string& name) -> base::Result<aptPolicy> {
    // Any other name makes the lookup fail, so the plan can succeed only if kelvra-agent is
    // classified without it.
    if (name != "curl") return base::Fail(base::New("unexpected " + name));
    return aptPolicy{{"7.88.1-10+deb12u8", {{"deb.debian.org", "bookworm"}}}};
  };
  repoTrust t = Trust();
  opreg::Ctx ctx = Ctx();
  checkChannelFreshness(&ctx, t, "stable");
  EXPECT_EQ(t.trust.HighestVersion.at("kelvra-agent"), "1.5");
  EXPECT_TRUE(t.trust.Channels.contains("stable"));

  // No manifest is published for curl, so treating it as the repository's own would end the plan
  // with another refusal. For kelvra-agent, 1.4 to 1.4.9 is an upgrade, yet still below the floor
  // of 1.5.
  const std::vector<aptChange> older = {{"curl", "7.88.1-10", "7.88.1-10+deb12u8"}, {"kelvra-agent", "1.4", "1.4.9"}};
  auto plan = verifyPlan(&ctx, t, older, false, "tester", "");
  ASSERT_FALSE(plan);
  EXPECT_EQ(KindOf(plan.error()), "rollback");
  EXPECT_EQ(plan.error().Message(),
            "refusing the update: kelvra-agent 1.4.9 is older than 1.5, the highest version this node has accepted. "
            "A signed but older package is how a fleet is walked back onto a known hole. If this is a deliberate "
            "rollback, run it with --allow-downgrade; it is recorded.");

  log.clear();
  plan = verifyPlan(&ctx, t, older, true, "tester", "bad build");
  ASSERT_TRUE(plan) << plan.error().Message();
  // Only kelvra-agent is planned; curl was skipped.
  ASSERT_EQ(plan->planned.size(), 1u);
  EXPECT_EQ(plan->planned[0].Filename, "kelvra-agent_1.4.9_amd64.deb");
  EXPECT_EQ(plan->planned[0].Size, 5);
  // One record after two attempts: the refused one left nothing behind.
  ASSERT_EQ(t.trust.Downgrades.size(), 1u);
  const DowngradeRecord& d = t.trust.Downgrades[0];
  // From is the floor, 1.5, and not the installed 1.4, because the node had already accepted 1.5
  // as the highest.
  EXPECT_EQ(d.Package + " " + d.From + " " + d.To + " " + d.Actor + " " + d.Reason,
            "kelvra-agent 1.5 1.4.9 tester bad build");
  // The permission does not lower the floor, so another plan for 1.4.9 would need it again.
  EXPECT_EQ(t.trust.HighestVersion.at("kelvra-agent"), "1.5");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "verified the signed manifest for kelvra-agent 1.4.9 (key " + work.ID() + ")",
                     "DOWNGRADE: kelvra-agent 1.5 -> 1.4.9, allowed explicitly by tester: bad build"}));

  // Older than installed, at or above the floor: recorded only when allowed.
  t.trust.Downgrades.clear();
  // 1.6 is below the installed 1.7 but above the floor of 1.5, so the rollback refusal does not
  // apply.
  const std::vector<aptChange> back = {{"kelvra-agent", "1.7", "1.6"}};
  ASSERT_TRUE(verifyPlan(&ctx, t, back, false, "tester", ""));
  EXPECT_TRUE(t.trust.Downgrades.empty());
  ASSERT_TRUE(verifyPlan(&ctx, t, back, true, "tester", "r"));
  ASSERT_EQ(t.trust.Downgrades.size(), 1u);
  // Here the installed version is above the floor and becomes the starting point of the record.
  EXPECT_EQ(t.trust.Downgrades[0].From, "1.7");

  // A manifest that fails: kind "signature"; one by an uncertified key: "key".
  auto missing = verifyPlan(&ctx, t, {{"kelvra-agent", "", "9.9"}}, false, "tester", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), "signature");
  EXPECT_TRUE(missing.error().Message().starts_with("refusing the update: kelvra-agent 9.9: ")) << missing.error().Message();
  TestSigner stranger;
  // The manifest for 9.9 now exists but its signer has no certificate, which changes the refusal's
  // kind.
  repo.PutManifest(stranger, "kelvra-agent", "9.9", {Art("x.deb", "x")});
  missing = verifyPlan(&ctx, t, {{"kelvra-agent", "", "9.9"}}, false, "tester", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), "key");
  // A refused classification: "signature".
  policyReader() = [](const std::string&) -> base::Result<aptPolicy> {
    // The channel name fits but the host is not the configured source. classifyChange answers with
    // an error and not with false, so the package is refused and not skipped.
    return aptPolicy{{"3.8.4-1~kv1", {{"127.0.0.2", "stable"}}}};
  };
  auto lookAlike = verifyPlan(&ctx, t, {{"rspamd", "3.4-1", "3.8.4-1~kv1"}}, false, "tester", "");
  ASSERT_FALSE(lookAlike);
  EXPECT_EQ(KindOf(lookAlike.error()), "signature");
  EXPECT_TRUE(lookAlike.error().Message().starts_with("refusing the update: rspamd 3.8.4-1~kv1 is offered as channel "
                                                      "stable by 127.0.0.2, which is not this server's package source"))
      << lookAlike.error().Message();
}

// Goes through the sequence with a swapped file, then with the published one, and last with a
// download that fails.
TEST_F(Verify, InstallChecksTheDownloadedFile) {
  const std::string good = "the published package file\n";
  // The manifest's file name ends in _all.deb, while the cached file is looked for as _amd64.deb:
  // cacheFilename is given the artifact's architecture and not its name.
  repo.PutManifest(work, "kelvra-agent", "1.2", {Art("kelvra-agent_1.2_all.deb", good)});
  std::vector<std::vector<std::string>> runs;
  std::string served = good;
  // Plays apt-get: it notes each argument list and, on -d, writes the current content of served
  // into the archive directory. The captures are references, so a later change to served changes
  // the next download.
  aptGetRunner() = [&](const std::vector<std::string>& args) -> base::Error {
    runs.push_back(args);
    if (args[0] == "-d") kelvra::testing::WriteFile(aptArchivesDir() + "/kelvra-agent_1.2_amd64.deb", served);
    return nullptr;
  };
  const std::vector<std::string> args = {"install", "-y", "--allow-change-held-packages", "kelvra-agent=1.2"};
  const std::vector<aptChange> changes = {{"kelvra-agent", "1.0", "1.2"}};
  {
    // Taken before the state is loaded and held to the end of the block, because the refusal path
    // saves that state.
    auto lock = LockUpdateTrust();
    ASSERT_TRUE(lock);
    repoTrust t = Trust();
    // One alarm that a successful install clears, and one that it must leave alone.
    t.trust.Raise("rollback", "old", Ago(60));
    t.trust.Raise("stale_latest", "still", Ago(60));
    // The text is 34 bytes and is cut to the 27 of the good file, so the size agrees and only the
    // digest can tell them apart.
    served = "a different file of the same size\n";
    served.resize(good.size());
    opreg::Ctx ctx = Ctx();
    base::Error err = verifiedAptInstall(&ctx, t, args, changes, false, "tester", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(KindOf(err), "artifact");
    EXPECT_NE(err.Message().find("kelvra-agent_1.2_amd64.deb does not match its signed SHA-512"), std::string::npos)
        << err.Message();
    ASSERT_EQ(runs.size(), 1u) << "the real install never ran";
    EXPECT_EQ(runs[0][0], "-d");
    // The refusal is an alarm, saved at once.
    auto saved = LoadUpdateTrust();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Alarms.contains("artifact"));
    // The floor rises only after a successful install, and none has run yet.
    EXPECT_FALSE(saved->HighestVersion.contains("kelvra-agent"));
    EXPECT_EQ(log.back(), "ALARM: " + err.Message());

    runs.clear();
    served = good;
    err = verifiedAptInstall(&ctx, t, args, changes, false, "tester", "");
    ASSERT_FALSE(err) << err.Message();
    // runs was cleared, so these two are the download and the install of the second attempt.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], args);
    EXPECT_EQ(log.back(), "verified kelvra-agent_1.2_amd64.deb: 27 bytes, SHA-512 matches the signed manifest");
    EXPECT_EQ(t.trust.HighestVersion.at("kelvra-agent"), "1.2");
    EXPECT_FALSE(t.trust.LastVerifiedAt.IsZero());
    // The rollback alarm and the artifact alarm from the first attempt are both cleared.
    EXPECT_EQ(t.trust.Alarms.size(), 1u);
    EXPECT_TRUE(t.trust.Alarms.contains("stale_latest"));
  }
  // A failed download is returned as it is, not an alarm.
  aptGetRunner() = [](const std::vector<std::string>&) { return base::New("exit status 100"); };
  // The context is null in this call, and planning logs through it before the download fails.
  repoTrust t = Trust();
  base::Error err = verifiedAptInstall(nullptr, t, args, changes, false, "tester", "");
  EXPECT_EQ(err.Message(), "exit status 100");
  EXPECT_FALSE(t.trust.Alarms.contains("signature"));
}

// The channel's record only moves forward: a statement signed before the one
// already verified is refused, though it is signed and still valid; the same
// statement again, or a newer one, is taken.
TEST_F(Verify, AnOlderStatementNeverReplacesANewerOne) {
  opreg::Ctx ctx = Ctx();
  repoTrust t = Trust();
  repo.PutLatest(work, LatestSpec{.signedAt = Ago(10), .expiresAt = Ago(-600), .packages = {{"kelvra-agent", "1.3"}}});
  checkChannelFreshness(&ctx, t, "stable");
  ASSERT_TRUE(t.trust.Channels.contains("stable"));
  // A copy, because the map entry is overwritten as the cases go on.
  const ChannelTrust newest = t.trust.Channels.at("stable");
  // The cases build on each other. Ago(8) is newer than the first record at Ago(10), but the third
  // case has moved the record to Ago(5), so the last one is refused. An equal time is accepted,
  // since verifyLatest refuses only what was signed before the record.
  struct Case {
    const char* name;
    base::Time signedAt;
    std::string version;
    bool taken;
  } cases[] = {
      {"older, still valid", Ago(60), "1.2", false},
      {"the same again", Ago(10), "1.3", true},
      {"newer", Ago(5), "1.4", true},
      {"older than the newer", Ago(8), "1.3", false},
  };
  base::Time expect = newest.SignedAt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.PutLatest(work, LatestSpec{.signedAt = c.signedAt, .expiresAt = Ago(-600),
                                    .packages = {{"kelvra-agent", c.version}}});
    log.clear();
    // Asked before the record can move, so the statement is judged against what the previous case
    // left.
    auto st = verifyLatest(t, "stable");
    checkChannelFreshness(&ctx, t, "stable");
    if (c.taken) expect = c.signedAt;
    EXPECT_TRUE(t.trust.Channels.at("stable").SignedAt.Equal(expect));
    EXPECT_EQ(bool(st), c.taken);
    if (c.taken) {
      EXPECT_EQ(t.trust.Channels.at("stable").Packages.at("kelvra-agent"), c.version);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              base::Sprintf("this statement was signed at %s, before the one this server already verified for "
                            "channel stable (signed at %s); an older statement is how a channel is walked back",
                            c.signedAt.UTC().RFC3339(), expect.UTC().RFC3339()));
    // A refused older statement opens no alarm here, as the record held is valid for ten hours; it
    // leaves a single line in the log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("could not refresh the stable latest statement (this statement was signed at "))
        << log[0];
  }
}

// Follows one channel through its states with a single repoTrust, so each step starts from the
// alarms and the record left by the one before, unless it clears them itself.
TEST_F(Verify, ChannelFreshnessMovesTheAlarms) {
  opreg::Ctx ctx = Ctx();
  repoTrust t = Trust();
  // Never a statement: stale_latest opens once, logged the first time only.
  checkChannelFreshness(&ctx, t, "stable");
  checkChannelFreshness(&ctx, t, "stable");
  ASSERT_TRUE(t.trust.Alarms.contains("stale_latest"));
  // Raise counts the repeat, while the log keeps only the line from the opening.
  EXPECT_EQ(t.trust.Alarms.at("stale_latest").Count, 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("ALARM: channel stable: no valid signed 'latest' statement (")) << log[0];
  // With no record for the channel, humanSince gets the zero time and gives these words in place
  // of an age.
  EXPECT_NE(log[0].find("). The last one expired — there has never been one. An update channel that goes quiet is "
                        "how a fleet is held on an old version."),
            std::string::npos)
      << log[0];

  // A fresh statement closes it, and a key alarm too.
  t.trust.Raise("key", "chain broke", Ago(5));
  repo.PutLatest(work, LatestSpec{.signedAt = Ago(1), .expiresAt = Ago(-120)});
  log.clear();
  checkChannelFreshness(&ctx, t, "stable");
  EXPECT_TRUE(t.trust.Alarms.empty());
  // Both alarms were open, so both closings are logged, in the order in which they are cleared.
  EXPECT_EQ(log, (std::vector<std::string>{"channel stable: the latest statement is fresh again",
                                           "channel stable: the signing chain verifies again"}));

  // The repository goes away while the last statement is valid: no alarm.
  fetchURL = [](const std::string& url) -> base::Result<Fetched> {
    // An ordinary error, not a refusal of kind "key", so the outcome depends on the last record's
    // expiry.
    return base::Fail(base::Errorf("%s: connection refused", url));
  };
  log.clear();
  checkChannelFreshness(&ctx, t, "stable");
  EXPECT_TRUE(t.trust.Alarms.empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("could not refresh the stable latest statement (")) << log[0];
  // The statement had 120 minutes to run, and a moment has passed since, so 1h59m is left in whole
  // minutes.
  EXPECT_TRUE(log[0].ends_with("); the last one is valid for another 1h59m")) << log[0];

  // After its expiry the same failure opens stale_latest.
  t.trust.Channels["stable"].ExpiresAt = Ago(90);
  log.clear();
  checkChannelFreshness(&ctx, t, "stable");
  ASSERT_TRUE(t.trust.Alarms.contains("stale_latest"));
  EXPECT_NE(log.at(0).find("The last one expired 1h30m ago."), std::string::npos) << log[0];

  // A verified statement that itself expired 3 hours ago (on a node that
  // never saw a newer one).
  fetchURL = [this](const std::string& url) { return curlFetch(url, repo.files.caFile()); };
  t.trust.Alarms.clear();
  // Otherwise the statement signed 600 minutes ago would be older than the recorded one and be
  // refused before its expiry came into play.
  t.trust.Channels.erase("stable");
  // Signed ten hours ago and expired three hours ago: verifyLatest accepts it, and
  // checkChannelFreshness raises the alarm afterwards.
  repo.PutLatest(work, LatestSpec{.signedAt = Ago(600), .expiresAt = Ago(180)});
  log.clear();
  checkChannelFreshness(&ctx, t, "stable");
  ASSERT_TRUE(t.trust.Alarms.contains("stale_latest"));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "ALARM: channel stable: the signed 'latest' statement expired 3h00m ago (signed by " + work.ID() +
                     "). Either the build server stopped re-signing it, or something between this node and the "
                     "repository is holding updates back."}));

  // A key refusal: the key alarm, nothing else.
  TestSigner stranger;
  // The times are valid and only the signer is unknown. The record left from the last step has
  // expired, yet "stale_latest" stays closed because the key branch returns first.
  repo.PutLatest(stranger, LatestSpec{.signedAt = Ago(1), .expiresAt = Ago(-120)});
  t.trust.Alarms.clear();
  log.clear();
  checkChannelFreshness(&ctx, t, "stable");
  EXPECT_EQ(t.trust.Alarms.size(), 1u);
  ASSERT_TRUE(t.trust.Alarms.contains("key"));
  EXPECT_TRUE(log.at(0).starts_with("ALARM: signed with key " + stranger.ID())) << log[0];
  // The alarm is already open, so the repeat is logged as an ordinary channel line.
  checkChannelFreshness(&ctx, t, "stable");
  EXPECT_TRUE(log.at(1).starts_with("channel stable: signed with key ")) << log[1];
}

}  // namespace
}  // namespace kelvra::update
