// The verified install and `kelvctl update` against a signed release
// repository inside the test bed: apt's real download and install, the bed's nginx serving the
// repository over HTTPS on 127.0.0.1 (and a look-alike on 127.0.0.2) with a
// test CA in the bed's trust store, apt reading the product's own source
// text with the archive keyring, never [trusted=yes].
//
// The repository is made once per suite on the host: dummy kelvra-agent 1.0,
// 1.1 and 1.2 and a build of the delivered component rspamd above Debian
// 12's, packed by dpkg-deb; the Packages index and the Release file written
// by the suite, clear-signed into InRelease by gpg with a throwaway key; the
// working-key certificates, revocation list, latest statement and release
// manifests (the .debs' SHA-512 and sizes) from the test signer. The bed is
// offline, so its Debian sources are set aside and apt sees only these.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "sys/run.hpp"
#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"
#include "state/maintenance_window.hpp"
#include "update/node_update.hpp"
#include "update/osmirror.hpp"
#include "update/repo_testing.hpp"

namespace kelvra::update {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;
using testing::ArtifactSpec;
using testing::CertSpec;
using testing::LatestSpec;
using testing::TestSigner;

// The bed's side: a test CA and a certificate for both addresses, nginx
// serving /srv/kv-repo on 127.0.0.1 and /srv/kv-mirror on 127.0.0.2, the
// Debian sources set aside.
constexpr const char* kBedScript = R"SH(set -e
t=/srv/kv-tls; mkdir -p $t; cd $t
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj /CN=kelvra-test-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out req.pem -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n' > ext.cnf
openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ext.cnf -out cert.pem 2>/dev/null
cp ca.pem /usr/local/share/ca-certificates/kelvra-test-ca.crt
update-ca-certificates >/dev/null 2>&1
cat > /etc/nginx/conf.d/kv-repo.conf <<'EOF'
server {
  listen 127.0.0.1:443 ssl;
  ssl_certificate /srv/kv-tls/cert.pem;
  ssl_certificate_key /srv/kv-tls/key.pem;
  root /srv/kv-repo;
}
server {
  listen 127.0.0.2:443 ssl;
  ssl_certificate /srv/kv-tls/cert.pem;
  ssl_certificate_key /srv/kv-tls/key.pem;
  root /srv/kv-mirror;
}
EOF
mkdir -p /root/debian-sources
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do [ -e "$f" ] && mv "$f" /root/debian-sources/; done
rm -rf /var/lib/apt/lists/*_dists_* /etc/kelvra /var/lib/kelvra/update-trust.json
systemctl restart nginx
)SH";

constexpr const char* kRepoURL = "https://127.0.0.1";

class SignedRepo : public ::testing::Test {
 protected:
  // Everything lives for the suite: the bed, the keys and the host's copy.
  struct Suite {
    kelvra::testing::TempDir host;
    kelvra::testing::SignedAptRepo apt;
    TestSigner root, work, expired, revoked;
    std::string repo, mirror;
    // The channel's build of rspamd and a look-alike's, both above the
    // image's own Debian package (read from the image: a new machine builds
    // it from the archive of the day).
    std::string rspamd, lookalike;
  };
  static Suite* s;

  static void SetUpTestSuite() {
    s = new Suite;
    s->repo = s->host.path() + "/kv-repo";
    s->mirror = s->host.path() + "/kv-mirror";
    ASSERT_EQ(s->apt.Error(), "");
    Bed& b = Bed::Shared();
    const std::string debian = b.Sh("dpkg-query -W -f '${Version}' rspamd").out;
    ASSERT_NE(debian, "") << "the image holds Debian's rspamd";
    s->rspamd = debian + "+kv1";
    s->lookalike = debian + "+kv2";
    Index(s->repo, {{"kelvra-agent", "1.0", "a"},
                    {"kelvra-agent", "1.1", "a"},
                    {"kelvra-agent", "1.2", "a"},
                    {"rspamd", s->rspamd, "a"}});
    Index(s->mirror, {{"rspamd", s->lookalike, "look-alike"}});

    BedResult r = b.Sh(kBedScript);
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("nginx.service");
    Copy(s->repo, "/srv/kv-repo");
    Copy(s->mirror, "/srv/kv-mirror");
    const std::string keyring = s->apt.Keyring();
    ASSERT_NE(keyring, "");
    b.WriteFile("/usr/share/keyrings/kelvra-archive-keyring.gpg", keyring);

    // The chain: a root, a working key for both purposes, one whose
    // certificate has expired and one the revocation list names.
    const base::Time now = base::Time::Unix(base::Time::Now().Unix());  // whole seconds, as signed
    auto days = [&](int64_t n) { return base::Time::Unix(now.Unix() + n * 86400); };
    PutCert(s->work, days(-1), days(300));
    PutCert(s->expired, days(-40), days(-2));
    PutCert(s->revoked, days(-1), days(300));
    PutRevocations(2, {{s->revoked.ID(), "2026-12-01", "key left the build server"}});
    PutLatest(LatestSpec{.signedAt = now, .expiresAt = days(7), .packages = {{"kelvra-agent", "1.2"}}});
    for (const char* v : {"1.0", "1.1", "1.2"}) PutManifest(s->work, "kelvra-agent", v);
    PutManifest(s->work, "rspamd", s->rspamd);

    b.WriteFile("/etc/kelvra/node.yaml", NodeYAML());
    r = b.Sh("dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb >/dev/null && echo ok");
    ASSERT_EQ(r.out, "ok\n") << r.err;
  }
  // Each case starts from the node the suite's set-up made, whatever an
  // earlier case left: its record, kelvra-agent 1.0 installed and not held,
  // no floor, alarm or verified copy, no extra source or pin, and the
  // repository's statement, manifests and revocations as signed there.
  void SetUp() override {
    Bed& b = Bed::Shared();
    b.WriteFile("/etc/kelvra/node.yaml", NodeYAML());
    // The node's package source as its first update writes it, which the
    // panel machine's case reads.
    if (b.ReadFile("/etc/apt/sources.list.d/kelvra.sources").empty()) {
      BedResult first = Kelvctl({"update"});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
    }
    BedResult r = b.Sh(
        "rm -rf /var/lib/kelvra/update-trust.json /var/lib/kelvra/update-verified /srv/kv-repo.good "
        "/etc/apt/sources.list.d/kv-mirror.sources /etc/apt/preferences.d/kelvra-pin /etc/kelvra/trusted-keys.d "
        "/var/cache/apt/archives/kelvra-*.deb /usr/local/sbin/systemctl; apt-mark unhold kelvra-agent >/dev/null 2>&1; "
        "dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb >/dev/null 2>&1; dpkg --purge kv-extra >/dev/null "
        "2>&1; dpkg-query -W -f '${Version}' kelvra-agent");
    ASSERT_EQ(r.out, "1.0") << r.err;
    const base::Time now = base::Time::Unix(base::Time::Now().Unix());
    PutRevocations(2, {{s->revoked.ID(), "2026-12-01", "key left the build server"}});
    PutLatest(LatestSpec{.signedAt = now, .expiresAt = base::Time::Unix(now.Unix() + 7 * 86400),
                         .packages = {{"kelvra-agent", "1.2"}}});
    for (const char* v : {"1.0", "1.1", "1.2"}) PutManifest(s->work, "kelvra-agent", v);
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("dpkg --purge kelvra-agent kv-extra >/dev/null 2>&1; rm -f /etc/apt/sources.list.d/kelvra*.sources "
                     "/etc/apt/preferences.d/kelvra-*; mv /root/debian-sources/* /etc/apt/ 2>/dev/null; "
                     "mv /etc/apt/debian.sources /etc/apt/sources.list.d/ 2>/dev/null; rm -rf /etc/kelvra");
    delete s;
    s = nullptr;
  }

  // The suite's node record: channel stable from the bed's repository, the
  // suite's root trusted.
  static std::string NodeYAML() {
    return std::string("roles: [web]\nupdates:\n  channel: stable\n  repo:\n    url: ") + kRepoURL +
           "\n    trust_roots:\n      - \"" + s->root.KeyLine() + "\"\n";
  }
  static void Index(const std::string& dir, const std::vector<kelvra::testing::AptPackage>& debs) {
    ASSERT_EQ(s->apt.Index(dir, debs), "");
  }
  // The host's directory into the bed, whole.
  static void Copy(const std::string& from, const std::string& to) {
    BedResult r = kelvra::testing::CopyIntoBed(Bed::Shared(), from, to);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A re-indexed channel served in place of the bed's repository. apt
  // forgets what it fetched from the suite's addresses: a Release written
  // in the same second as the one it holds would read as unchanged to it
  // and to nginx, and the old index would stand.
  static void Serve(const std::string& dir) {
    Copy(dir + "/pool", "/srv/kv-repo/pool");
    Copy(dir + "/dists", "/srv/kv-repo/dists");
    ASSERT_EQ(Bed::Shared().Sh("rm -f /var/lib/apt/lists/127.0.0.*").status, 0);
  }
  // A document and its signature under the bed's repository.
  static void Put(const std::string& path, const std::string& body, const std::string& sig) {
    Bed::Shared().WriteFile("/srv/kv-repo/" + path, body);
    Bed::Shared().WriteFile("/srv/kv-repo/" + path + ".minisig", sig);
  }
  static void PutCert(const TestSigner& key, base::Time from, base::Time until) {
    CertSpec c;
    c.notBefore = from;
    c.notAfter = until;
    std::string body = testing::certBody(key.ID(), key.KeyLine(), c);
    Put("kelvra/keys/" + key.ID() + ".cert", body, s->root.SignFile(body, testing::certTrusted(key.ID(), c)));
  }
  static void PutRevocations(int64_t serial, const std::vector<testing::Revoked>& revoked) {
    std::string body = testing::revocationsBody(serial, revoked);
    Put("kelvra/keys/revocations.json", body,
        s->root.SignFile(body, "kelvra-revocations serial=" + std::to_string(serial)));
  }
  static void PutLatest(const LatestSpec& l) {
    std::string body = testing::latestBody(l);
    Put("kelvra/" + l.channel + "/latest.json", body, s->work.SignFile(body, testing::latestTrusted(l)));
  }
  // The manifest of a package file of the host's repository (its digest and
  // size as built), signed by the key.
  static void PutManifest(const TestSigner& key, const std::string& package, const std::string& version,
                          const std::string& repo = s->repo) {
    const std::string file = package + "_" + version + "_amd64.deb";
    const std::string bytes = kelvra::testing::ReadFile(repo + "/pool/main/" + file);
    ASSERT_FALSE(bytes.empty()) << file;
    std::vector<ArtifactSpec> arts = {{.name = file, .sha512 = testing::sha512Hex(bytes),
                                       .length = static_cast<int64_t>(bytes.size())}};
    std::string body = testing::manifestBody(package, version, arts);
    Put("kelvra/releases/" + package + "/" + version + "/manifest.json", body,
        key.SignFile(body, testing::manifestTrusted(package, version)));
  }

  Bed& bed() { return Bed::Shared(); }
  BedResult Install(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "update-install"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return bed().Exec(argv);
  }
  std::string Installed(const std::string& package) {
    return bed().Sh("dpkg-query -W -f '${Version}' " + package + " 2>/dev/null").out;
  }
  BedResult Kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  std::string TrustFile() { return bed().ReadFile("/var/lib/kelvra/update-trust.json"); }
};

SignedRepo::Suite* SignedRepo::s = nullptr;

TEST_F(SignedRepo, VerifiedInstallAndItsRefusals) {
  // A .deb swapped after its manifest was signed: the archive re-indexed and
  // re-signed around it, so apt takes it; the file check does not.
  Index(s->host.path() + "/swapped", {{"kelvra-agent", "1.2", "swapped"}});
  BedResult r = bed().Sh("cp -a /srv/kv-repo /srv/kv-repo.good");
  ASSERT_EQ(r.status, 0) << r.err;
  Serve(s->host.path() + "/swapped");
  bed().Sh("rm -f /var/cache/apt/archives/*.deb");
  r = Install({"--names", "kelvra-agent=1.2"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("refusing the update: kelvra-agent_1.2_amd64.deb "), std::string::npos)
      << r.err;
  EXPECT_EQ(Installed("kelvra-agent"), "1.0") << "nothing installed";
  EXPECT_NE(TrustFile().find("\"kind\": \"artifact\""), std::string::npos) << TrustFile();
  // Put back; apt forgets the swapped index, whose Release is newer.
  ASSERT_EQ(bed().Sh("rm -rf /srv/kv-repo && mv /srv/kv-repo.good /srv/kv-repo && rm -f /var/lib/apt/lists/127.0.0.1_* "
                     "/var/cache/apt/archives/*.deb")
                .status,
            0);

  // The real thing: downloaded, checked in apt's cache, installed from the
  // private copy, the floor raised and the alarms cleared. A dpkg hook notes
  // the files apt hands dpkg and spoils the shared cache's file (its size
  // kept) just before dpkg reads: the install takes the checked bytes all
  // the same.
  bed().WriteFile("/etc/apt/apt.conf.d/99kv-spoil",
                  "DPkg::Pre-Install-Pkgs {\"cat > /tmp/kv-debs; for f in /var/cache/apt/archives/kelvra-*.deb; do "
                  "dd if=/dev/zero of=$f bs=64 count=1 conv=notrunc 2>/dev/null; done\";};\n");
  r = Install({"--names", "kelvra-agent=1.2"});
  const BedResult spoilt = bed().Sh("cmp -s /var/cache/apt/archives/kelvra-agent_1.2_amd64.deb "
                                    "/srv/kv-repo/pool/main/kelvra-agent_1.2_amd64.deb");
  bed().Sh("rm -f /etc/apt/apt.conf.d/99kv-spoil /var/cache/apt/archives/kelvra-*.deb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().ReadFile("/tmp/kv-debs"), "/var/lib/kelvra/update-verified/kelvra-agent_1.2_amd64.deb\n");
  EXPECT_NE(spoilt.status, 0) << "the shared cache's file was spoilt";
  EXPECT_EQ(bed().Sh("test ! -e /var/lib/kelvra/update-verified && echo gone").out, "gone\n");
  EXPECT_NE(r.out.find("log: verified the signed manifest for kelvra-agent 1.2 (key " + s->work.ID() + ")\n"),
            std::string::npos)
      << r.out;
  const std::string size = bed().Sh("stat -c %s /srv/kv-repo/pool/main/kelvra-agent_1.2_amd64.deb").out;
  EXPECT_NE(r.out.find("log: verified kelvra-agent_1.2_amd64.deb: " + size.substr(0, size.size() - 1) +
                       " bytes, SHA-512 matches the signed manifest\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("installed\n")) << r.out;
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  std::string trust = TrustFile();
  EXPECT_NE(trust.find("\"highest_version\": {\n    \"kelvra-agent\": \"1.2\"\n  }"), std::string::npos) << trust;
  EXPECT_EQ(trust.find("\"alarms\""), std::string::npos) << trust;
  EXPECT_EQ(trust.find("\"last_verified_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << trust;

  // Manifests by an expired and by a revoked working key: "key", nothing installed.
  struct Case {
    const TestSigner* key;
    std::string error;
  } keys[] = {
      {&s->expired, "refusing the update: kelvra-agent 1.1: the working key " + s->expired.ID() + " expired on "},
      {&s->revoked, "refusing the update: kelvra-agent 1.1: the working key " + s->revoked.ID() +
                        " was revoked by the root key on 2026-12-01 (key left the build server)"},
  };
  for (const Case& c : keys) {
    PutManifest(*c.key, "kelvra-agent", "1.1");
    r = Install({"--names", "kelvra-agent=1.1", "--allow-downgrade", "--reason", "test"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(Installed("kelvra-agent"), "1.2");
    trust = TrustFile();
    EXPECT_NE(trust.find("\"key\": {\n      \"kind\": \"key\""), std::string::npos) << trust;
  }
  // An older revocation list than the one verified.
  PutManifest(s->work, "kelvra-agent", "1.1");
  PutRevocations(1, {});
  r = Install({"--names", "kelvra-agent=1.1", "--allow-downgrade", "--reason", "test"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("carries revocation list serial 1, but this server has already verified serial 2"),
            std::string::npos)
      << r.err;
  PutRevocations(2, {{s->revoked.ID(), "2026-12-01", "key left the build server"}});

  // Below the floor: refused without the flag; with it installed, recorded,
  // and the floor kept.
  r = Install({"--names", "kelvra-agent=1.1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("refusing the update: kelvra-agent 1.1 is older than 1.2, the highest version this node has "
                       "accepted."),
            std::string::npos)
      << r.err;
  EXPECT_NE(TrustFile().find("\"kind\": \"rollback\""), std::string::npos);
  r = Install({"--names", "kelvra-agent=1.1", "--allow-downgrade", "--reason", "bad build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("log: DOWNGRADE: kelvra-agent 1.2 -> 1.1, allowed explicitly by testbed: bad build\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Installed("kelvra-agent"), "1.1");
  trust = TrustFile();
  EXPECT_NE(trust.find("\"kelvra-agent\": \"1.2\""), std::string::npos) << trust;
  EXPECT_NE(trust.find("\"from\": \"1.2\",\n      \"to\": \"1.1\""), std::string::npos) << trust;
  EXPECT_EQ(trust.find("\"alarms\""), std::string::npos) << "a completed install clears the refusals: " << trust;
}

TEST_F(SignedRepo, ComponentPinAndALookAlike) {
  // The component pin holds rspamd on the channel's build.
  BedResult r = Install({"--names", "kelvra-agent=1.2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = bed().Sh("apt-cache policy rspamd");
  EXPECT_TRUE(RE2::PartialMatch(
      r.out, "\\n\\s+" + RE2::QuoteMeta(s->rspamd) + " 1001\\n\\s+500 https://127\\.0\\.0\\.1 stable/main"))
      << r.out;

  // The same component offered by a second host on the same channel.
  bed().WriteFile("/etc/apt/sources.list.d/kv-mirror.sources",
                  "Types: deb\nURIs: https://127.0.0.2/\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
                  "Signed-By: /usr/share/keyrings/kelvra-archive-keyring.gpg\n");
  r = Install({"--names", "rspamd"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("refusing the update: rspamd " + s->lookalike +
                       " is offered as channel stable by 127.0.0.2, which is not this server's package source "
                       "(127.0.0.1) — refusing a look-alike of a component this platform builds"),
            std::string::npos)
      << r.err;
  EXPECT_NE(Installed("rspamd"), s->lookalike);
  EXPECT_NE(TrustFile().find("\"kind\": \"signature\""), std::string::npos);
  bed().Sh("rm -f /etc/apt/sources.list.d/kv-mirror.sources");

  // What the node accepts, as the shipped kelvctl shows it.
  r = bed().Exec({bed().Kelvctl(), "update", "trust"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("channel        stable\nsource         https://127.0.0.1\ntrusted roots  " +
                                s->root.ID() + "\nworking key    "))
      << r.out;
  EXPECT_NE(r.out.find("revocations    list serial 2 verified\nlatest stmt    fresh, expires "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("alarms         1\n               [signature] refusing the update: rspamd " + s->lookalike +
                       " is offered as channel stable by 127.0.0.2"),
            std::string::npos)
      << r.out;
}

TEST_F(SignedRepo, NodeUpdateOperation) {
  // From 1.0 to the channel's version, through the shipped kelvctl.
  ASSERT_EQ(bed().Sh("dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb >/dev/null 2>&1; "
                     "dpkg-query -W -f '${Version}' kelvra-agent").out,
            "1.0");
  BedResult r = Kelvctl({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result        1 package(s) upgraded\n              kelvra-agent 1.0 -> 1.2"), std::string::npos)
      << r.out;
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  EXPECT_NE(bed().Sh("apt-mark showhold").out.find("kelvra-agent\n"), std::string::npos);
  r = Kelvctl({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all 1 Kelvra package(s) are current on channel stable"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("result        already up to date\n")) << r.out;

  // The timer: written, enabled and waiting; the same settings again touch
  // nothing (a logging systemctl in front of the real one counts the calls).
  r = Kelvctl({"update", "--auto", "enable", "--window", "03:00-05:00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("auto-update enabled, window 03:00-05:00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result        already up to date"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("systemctl is-enabled kelvra-update.timer; systemctl is-active kelvra-update.timer").out,
            "enabled\nactive\n");
  EXPECT_EQ(bed().ReadFile("/etc/systemd/system/kelvra-update.service"), updateServiceUnit());
  const std::string timer = bed().ReadFile("/etc/systemd/system/kelvra-update.timer");
  EXPECT_EQ(timer, updateTimerUnit(*state::ParseMaintenanceWindow("03:00-05:00")));
  // Verified against the image, which has no kelvctl: the copy names a
  // program it has.
  kelvra::testing::TempDir units;
  std::string service = updateServiceUnit();
  service.replace(service.find("/usr/bin/kelvctl update"), 23, "/usr/bin/true update");
  kelvra::testing::WriteFile(units.path() + "/kelvra-update.service", service);
  kelvra::testing::WriteFile(units.path() + "/kelvra-update.timer", timer);
  EXPECT_EQ(bed().VerifyUnits({units.path() + "/kelvra-update.service", units.path() + "/kelvra-update.timer"}), "");
  const std::string stamps = "stat -c %Y.%i /etc/kelvra/node.yaml /etc/systemd/system/kelvra-update.*";
  const std::string before = bed().Sh(stamps).out;
  bed().WriteFile("/usr/local/sbin/systemctl", "#!/bin/sh\necho \"$*\" >> /tmp/systemctl.calls\nexec /usr/bin/systemctl \"$@\"\n",
                  0755);
  r = Kelvctl({"update", "--auto", "enable", "--window", "03:00-05:00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string calls = bed().ReadFile("/tmp/systemctl.calls");
  bed().Sh("rm -f /usr/local/sbin/systemctl /tmp/systemctl.calls");
  EXPECT_EQ(calls.find("daemon-reload"), std::string::npos) << calls;
  EXPECT_NE(calls.find("is-enabled"), std::string::npos) << "the wrapper was in use: " << calls;
  EXPECT_EQ(bed().Sh(stamps).out, before);

  // A timer run outside the window does nothing and succeeds: a window
  // six hours or more from now, whatever the hour.
  const int hour = std::stoi(base::Time::Now().UTC().Format("15"));
  const std::string window = hour < 12 ? "18:00-20:00" : "06:00-08:00";
  r = bed().Exec({"env", "KELVRA_UPDATE_TRIGGER=timer", bed().Kelvctl(), "update", "--window", window});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result        skipped: outside the update window (" + window + ")"), std::string::npos)
      << r.out;
  r = Kelvctl({"update", "--auto", "disable"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("ls /etc/systemd/system/kelvra-update.* 2>/dev/null; systemctl is-enabled kelvra-update.timer "
                     "2>/dev/null")
                .out,
            "");

  // Rollback: installed, pinned at 1001, recorded.
  r = Kelvctl({"update", "--rollback-to", "kelvra-agent=1.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rollback pin  kelvra-agent=1.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result        1 package(s) rolled back\n              kelvra-agent 1.2 -> 1.1"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Installed("kelvra-agent"), "1.1");
  EXPECT_TRUE(RE2::PartialMatch(bed().Sh("apt-cache policy kelvra-agent").out, "\\*\\*\\* 1\\.1 1001\\n")) << bed().Sh("apt-cache policy kelvra-agent").out;
  std::string trust = TrustFile();
  EXPECT_NE(trust.find("\"reason\": \"kelvctl update --rollback-to kelvra-agent=1.1\""), std::string::npos) << trust;
  EXPECT_NE(trust.find("\"kelvra-agent\": \"1.2\""), std::string::npos) << "the floor stays: " << trust;
  // The pin holds: a plain update changes nothing.
  r = Kelvctl({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Installed("kelvra-agent"), "1.1");

  // --clear-pin, then a refused update: the pin is back as it was.
  const std::string pin = bed().ReadFile("/etc/apt/preferences.d/kelvra-pin");
  ASSERT_NE(pin, "");
  PutManifest(s->expired, "kelvra-agent", "1.2");
  r = Kelvctl({"update", "--clear-pin"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("clearing the rollback pin (kelvra-agent=1.1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the update failed; the rollback pin is back in place"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("refusing the update: kelvra-agent 1.2: the working key " + s->expired.ID() + " expired"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/apt/preferences.d/kelvra-pin"), pin);
  EXPECT_EQ(Installed("kelvra-agent"), "1.1");
  PutManifest(s->work, "kelvra-agent", "1.2");
  r = Kelvctl({"update", "--clear-pin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  EXPECT_EQ(bed().ReadFile("/etc/apt/preferences.d/kelvra-pin"), "");
}

TEST_F(SignedRepo, ComponentDelivery) {
  // Debian's own rspamd again at the end, from the image's archive (the
  // cases clear the bed's), for the cases that read the channel's build as
  // not installed.
  const kelvra::testing::Undo debians([this] {
    const std::string version = bed().Sh("dpkg-query -W -f '${Version}' rspamd").out;
    const std::string deb = "rspamd_" + s->rspamd.substr(0, s->rspamd.size() - 4) + "_amd64.deb";
    if (version == s->rspamd) {
      bed().WriteFile("/root/" + deb, kelvra::testing::ReadFile(bed().ImageRoot() + "/var/cache/apt/archives/" + deb));
      BedResult back = bed().Sh("dpkg -i /root/" + deb + " >/dev/null && rm -f /root/" + deb);
      EXPECT_EQ(back.status, 0) << back.out << back.err;
    }
  });
  // A look-alike on a second host: refused even in a dry run, and recorded.
  bed().WriteFile("/etc/apt/sources.list.d/kv-mirror.sources",
                  "Types: deb\nURIs: https://127.0.0.2/\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
                  "Signed-By: /usr/share/keyrings/kelvra-archive-keyring.gpg\n");
  bed().Sh("apt-get update -qq");
  const std::string before = Installed("rspamd");
  bed().Sh("rm -f /var/lib/kelvra/update-trust.json");
  BedResult r = Kelvctl({"component", "deliver", "--dry-run", "--packages", "rspamd"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("no component could be delivered: rspamd " + s->lookalike +
                       " is offered as channel stable by 127.0.0.2, which is not this server's package source "
                       "(127.0.0.1)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(TrustFile().find("refusing the delivery: rspamd " + s->lookalike + " is offered"), std::string::npos)
      << TrustFile();
  EXPECT_EQ(Installed("rspamd"), before);
  bed().Sh("rm -f /etc/apt/sources.list.d/kv-mirror.sources");

  // The channel's own build, verified and installed; a name that is no
  // delivered component is dropped.
  r = Kelvctl({"component", "deliver", "--packages", "rspamd,nginx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("components    rspamd\nresult        1 component(s) delivered\n              rspamd " + before +
                       " -> " + s->rspamd),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Installed("rspamd"), s->rspamd);
  EXPECT_NE(TrustFile().find("\"rspamd\": \"" + s->rspamd + "\""), std::string::npos) << TrustFile();
  r = Kelvctl({"component", "deliver"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result        already current"), std::string::npos) << r.out;
  r = Kelvctl({"component", "deliver", "--packages", "nginx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("none of \"nginx\" is a package this platform delivers; it delivers proftpd-basic, "
                       "proftpd-core, proftpd-mod-crypto, rspamd"),
            std::string::npos)
      << r.err;
}

TEST_F(SignedRepo, FleetUpdateWithoutANodeRecord) {
  // A panel machine: no node.yaml, the source only in kelvra.sources, the
  // root in the trusted-keys directory.
  ASSERT_NE(bed().ReadFile("/etc/apt/sources.list.d/kelvra.sources"), "");
  bed().WriteFile("/etc/kelvra/trusted-keys.d/" + s->root.ID() + ".pub", s->root.PublicKeyFile());
  ASSERT_EQ(bed().Sh("mv /etc/kelvra/node.yaml /root/node.yaml && rm -f /var/cache/apt/archives/*.deb && "
                     "dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb >/dev/null 2>&1 && "
                     "apt-mark hold kelvra-agent >/dev/null && echo ok")
                .out,
            "ok\n");
  auto fleet = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(), {bed().Kelvctl(), "fleet-update"});
    return bed().Exec(flags);
  };
  BedResult r = fleet({"--packages", "kelvra-agent", "--version", "1.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("fleet-update: upgraded: kelvra-agent 1.0 -> kelvra-agent 1.1\n")) << r.out;
  EXPECT_NE(r.err.find("[kelvra] verified kelvra-agent_1.1_amd64.deb: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[kelvra] put back the hold on kelvra-agent (the install cleared it)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(bed().Sh("apt-mark showhold").out.find("kelvra-agent\n"), std::string::npos);

  r = fleet({"--packages=kelvra-agent", "--channel", "stable"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("fleet-update: upgraded: kelvra-agent 1.1 -> kelvra-agent 1.2\n")) << r.out;
  r = fleet({"--packages", "kelvra-agent"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "fleet-update: already current: kelvra-agent 1.2 (channel unset)\n");

  // A step back: refused after the simulation and before any download,
  // then allowed with a reason and recorded.
  bed().Sh("rm -f /var/cache/apt/archives/*.deb");
  r = fleet({"--packages", "kelvra-agent", "--version", "kelvra-agent=1.1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("kelvctl: refusing the update: kelvra-agent 1.1 is older than 1.2, the version this panel "
                       "runs."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().Sh("ls /var/cache/apt/archives/*.deb 2>/dev/null").out, "");
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  r = fleet({"--packages", "kelvra-agent", "--version", "1.1", "--allow-downgrade", "--downgrade-reason", "bad build",
             "--actor", "panel"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("fleet-update: DOWNGRADED by panel: kelvra-agent 1.2 -> kelvra-agent 1.1 (reason: bad "
                              "build)\n"))
      << r.out;
  EXPECT_NE(TrustFile().find("\"actor\": \"panel\",\n      \"reason\": \"bad build\""), std::string::npos)
      << TrustFile();
  bed().Sh("mv /root/node.yaml /etc/kelvra/node.yaml");
}

TEST_F(SignedRepo, NodeUpdateAndFleetUpdateTogetherKeepBothFloors) {
  // `kelvctl update` and `kelvctl fleet-update` started at the same moment,
  // each raising a floor of its own from its channel's statement: both
  // raises are in the trust file, whichever of the two saves last.
  const base::Time now = base::Time::Unix(base::Time::Now().Unix());
  const base::Time week = base::Time::Unix(now.Unix() + 7 * 86400);
  PutLatest(LatestSpec{.signedAt = now, .expiresAt = week,
                       .packages = {{"kelvra-agent", "1.2"}, {"kelvra-mark-update", "4.0"}}});
  PutLatest(LatestSpec{.channel = "edge", .signedAt = now, .expiresAt = week,
                       .packages = {{"kelvra-mark-fleet", "9.0"}}});
  bed().WriteFile("/etc/kelvra/node.yaml", NodeYAML());
  ASSERT_EQ(bed().Sh("rm -f /var/lib/kelvra/update-trust.json /var/cache/apt/archives/kelvra-*.deb && "
                     "dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb >/dev/null 2>&1 && echo ok")
                .out,
            "ok\n");
  const std::string k = bed().Kelvctl();
  BedResult r = bed().Sh("(" + k + " update >/tmp/kv-update.out 2>&1; echo $? >/tmp/kv-update.rc) & (" + k +
                         " fleet-update --packages kelvra-agent --channel edge >/tmp/kv-fleet.out 2>&1; "
                         "echo $? >/tmp/kv-fleet.rc) & wait; cat /tmp/kv-update.rc /tmp/kv-fleet.rc");
  EXPECT_EQ(r.out, "0\n0\n") << bed().ReadFile("/tmp/kv-update.out") << bed().ReadFile("/tmp/kv-fleet.out");
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  const std::string trust = TrustFile();
  for (const char* floor : {"\"kelvra-agent\": \"1.2\"", "\"kelvra-mark-update\": \"4.0\"",
                            "\"kelvra-mark-fleet\": \"9.0\"", "\"edge\": {", "\"stable\": {"})
    EXPECT_NE(trust.find(floor), std::string::npos) << floor << " in " << trust;
  PutLatest(LatestSpec{.signedAt = now, .expiresAt = week, .packages = {{"kelvra-agent", "1.2"}}});
}

TEST_F(SignedRepo, NodeUpdateTakesADependencyOnlyFromTheSystemsOwnSources) {
  // The channel's next release, signed and vouched for like any other, that
  // Depends on a package no manifest names. Served from the product's own
  // channel, no manifest can vouch for it: refused before anything is
  // downloaded. Served by the system's own archive (a suite that is no
  // channel), apt verifies it and it is installed alongside.
  const std::string dir = s->host.path() + "/depends";
  const std::string os = s->host.path() + "/os-archive";
  Index(dir, {{"kelvra-agent", "1.3", "a", {"kv-extra (>= 1.0)"}}, {"kv-extra", "1.0", "a"}});
  ASSERT_EQ(s->apt.Index(os, {{"kv-extra", "1.0", "os"}}, "bookworm"), "");
  ASSERT_EQ(bed().Sh("dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.2_amd64.deb >/dev/null 2>&1; "
                     "apt-mark hold kelvra-agent >/dev/null; dpkg-query -W -f '${Version}' kelvra-agent")
                .out,
            "1.2");
  BedResult r = bed().Sh("rm -rf /srv/kv-repo.good && cp -a /srv/kv-repo /srv/kv-repo.good");
  ASSERT_EQ(r.status, 0) << r.err;
  Serve(dir);
  const base::Time now = base::Time::Unix(base::Time::Now().Unix());
  const base::Time week = base::Time::Unix(now.Unix() + 7 * 86400);
  PutLatest(LatestSpec{.signedAt = now, .expiresAt = week, .packages = {{"kelvra-agent", "1.3"}}});
  PutManifest(s->work, "kelvra-agent", "1.3", dir);
  bed().Sh("rm -f /var/cache/apt/archives/*.deb");
  auto packages = [&] {
    return bed().Sh("dpkg-query -W -f '${Package} ${Version} ${Status}\\n' kelvra-agent kv-extra 2>&1").out;
  };

  r = Kelvctl({"update"});
  std::string cached = bed().Sh("ls /var/cache/apt/archives/*.deb 2>/dev/null").out;
  std::string after = packages();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("refusing the update: kv-extra 1.0 is served from this server's own Kelvra channel (stable) "
                       "and is not a package this platform delivers, so no signed manifest exists for it"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(cached, "") << "nothing was downloaded";
  EXPECT_NE(after.find("kelvra-agent 1.2 hold ok installed\n"), std::string::npos) << after;
  EXPECT_NE(after.find("no packages found matching kv-extra"), std::string::npos) << after;

  // The same release with kv-extra only in the system's own archive.
  Index(dir + "-only-agent", {{"kelvra-agent", "1.3", "a", {"kv-extra (>= 1.0)"}}});
  Serve(dir + "-only-agent");
  PutManifest(s->work, "kelvra-agent", "1.3", dir + "-only-agent");
  Copy(os, "/srv/kv-mirror");
  bed().WriteFile("/etc/apt/sources.list.d/kv-mirror.sources",
                  "Types: deb\nURIs: https://127.0.0.2/\nSuites: bookworm\nComponents: main\nArchitectures: amd64\n"
                  "Signed-By: /usr/share/keyrings/kelvra-archive-keyring.gpg\n");
  bed().Sh("rm -f /var/cache/apt/archives/*.deb");
  r = Kelvctl({"update"});
  after = packages();
  // Put back the suite's repositories and statement; apt forgets these indexes.
  ASSERT_EQ(bed().Sh("rm -rf /srv/kv-repo && mv /srv/kv-repo.good /srv/kv-repo && rm -f /var/lib/apt/lists/127.0.0.* "
                     "/var/cache/apt/archives/*.deb /etc/apt/sources.list.d/kv-mirror.sources")
                .status,
            0);
  Copy(s->mirror, "/srv/kv-mirror");
  PutLatest(LatestSpec{.signedAt = now, .expiresAt = week, .packages = {{"kelvra-agent", "1.2"}}});
  bed().Sh("apt-mark unhold kelvra-agent >/dev/null 2>&1; dpkg -i /srv/kv-repo/pool/main/kelvra-agent_1.0_amd64.deb "
           ">/dev/null 2>&1; dpkg --purge kv-extra >/dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("installing alongside, from the system's own sources: kv-extra 1.0"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(after.find("kelvra-agent 1.3 hold ok installed\n"), std::string::npos) << after;
  EXPECT_NE(after.find("kv-extra 1.0 install ok installed\n"), std::string::npos) << after;
}

TEST_F(SignedRepo, ForeignPinOlderInstallMirrorCheckAndReconcile) {
  // The reconcile at the end renders the web role's nginx: the suite's own,
  // which serves the repository, comes back after it.
  const kelvra::testing::Undo served([this] { bed().Sh("systemctl restart nginx"); });
  const kelvra::testing::KeptInBed nginx(bed(), {"/etc/nginx"});
  ASSERT_EQ(Kelvctl({"update"}).status, 0);
  ASSERT_EQ(Installed("kelvra-agent"), "1.2");

  // A rollback to the installed version: nothing to install, the pin written.
  BedResult r0 = Kelvctl({"update", "--rollback-to", "kelvra-agent=1.2"});
  ASSERT_EQ(r0.status, 0) << r0.out << r0.err;
  EXPECT_NE(r0.out.find("kelvra-agent is already at 1.2; the pin will hold it there\n"), std::string::npos) << r0.out;
  EXPECT_NE(r0.out.find("already at kelvra-agent=1.2; the pin is in place\n"), std::string::npos) << r0.out;
  EXPECT_NE(r0.out.find("rollback pin  kelvra-agent=1.2\n"), std::string::npos) << r0.out;
  EXPECT_TRUE(r0.out.ends_with("result        already up to date\n")) << r0.out;
  r0 = Kelvctl({"update", "--clear-pin"});
  ASSERT_EQ(r0.status, 0) << r0.out << r0.err;
  EXPECT_EQ(bed().ReadFile("/etc/apt/preferences.d/kelvra-pin"), "");

  // A hand-written pin: left alone by --clear-pin and in force; a rollback
  // refuses to write over it.
  const std::string foreign = "Package: kelvra-agent\nPin: version 1.2\nPin-Priority: 1001\n";
  bed().WriteFile("/etc/apt/preferences.d/kelvra-pin", foreign);
  BedResult r = Kelvctl({"update", "--clear-pin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("leaving /etc/apt/preferences.d/kelvra-pin alone: it was not written by kelvctl"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("rollback pin  /etc/apt/preferences.d/kelvra-pin (not written by kelvctl)"), std::string::npos)
      << r.out;
  EXPECT_EQ(bed().ReadFile("/etc/apt/preferences.d/kelvra-pin"), foreign);
  EXPECT_TRUE(RE2::PartialMatch(bed().Sh("apt-cache policy kelvra-agent").out, "\\*\\*\\* 1\\.2 1001\\n"));
  r = Kelvctl({"update", "--rollback-to", "kelvra-agent=1.1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("/etc/apt/preferences.d/kelvra-pin exists and was not written by kelvctl. Refusing to "
                       "overwrite somebody's apt policy; move it aside first."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Installed("kelvra-agent"), "1.2");
  bed().Sh("rm -f /etc/apt/preferences.d/kelvra-pin");

  // A rollback target the channel does not carry.
  r = Kelvctl({"update", "--rollback-to", "kelvra-agent=0.9"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("channel stable does not carry kelvra-agent 0.9, so it cannot be installed. Retention keeps "
                       "the current version and three older ones; this one is past that. Available here: 1.2, 1.1, "
                       "1.0"),
            std::string::npos)
      << r.err;

  // An older install: node.yaml names no source, kelvra.sources does; the
  // roots come from the trusted-keys directory.
  bed().WriteFile("/etc/kelvra/trusted-keys.d/" + s->root.ID() + ".pub", s->root.PublicKeyFile());
  bed().WriteFile("/etc/kelvra/node.yaml", "roles: [web]\n");
  r = Kelvctl({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("package source recorded in /etc/kelvra/node.yaml from /etc/apt/sources.list.d/kelvra.sources: "
                       "https://127.0.0.1 (roots: 1)"),
            std::string::npos)
      << r.out;
  const std::string yaml = bed().ReadFile("/etc/kelvra/node.yaml");
  EXPECT_NE(yaml.find("url: https://127.0.0.1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find(s->root.KeyLine()), std::string::npos) << yaml;

  // The OS mirror is turned on only when the source serves all three suites.
  bed().Sh("mkdir -p /srv/kv-repo/dists/bookworm /srv/kv-repo/dists/bookworm-updates && "
           "cp /srv/kv-repo/dists/stable/Release /srv/kv-repo/dists/bookworm/ && "
           "cp /srv/kv-repo/dists/stable/Release /srv/kv-repo/dists/bookworm-updates/");
  r = Kelvctl({"update", "--os-mirror", "on"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("https://127.0.0.1 does not serve suite bookworm-security (HTTP 404) — mirror it first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml").find("os_mirror"), std::string::npos);
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/kelvra-os.sources"), "");

  // All three served: the mirror's source written and the distribution's
  // file parked; off again puts it back.
  const std::string dist = "Types: deb\nURIs: https://127.0.0.9/ubuntu/\nSuites: noble\nComponents: main\n";
  bed().WriteFile("/etc/apt/sources.list.d/ubuntu.sources", dist);
  bed().Sh("for s in bookworm bookworm-updates bookworm-security; do rm -rf /srv/kv-repo/dists/$s; "
           "cp -a /srv/kv-repo/dists/stable /srv/kv-repo/dists/$s; done");
  r = Kelvctl({"update", "--os-mirror", "on"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("parked the distribution's apt sources at /etc/apt/sources.list.d/ubuntu.sources.kelvra-parked"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Ubuntu packages now come from https://127.0.0.1 (bookworm bookworm-updates bookworm-security)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("os packages   the Kelvra package source (mirror)"), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/kelvra-os.sources"), osMirrorSource("bookworm", [] {
              state::UpdatesConfig c;
              c.Repo.URL = kRepoURL;
              return c;
            }()));
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/ubuntu.sources.kelvra-parked"), dist);
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/ubuntu.sources"), "");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("os_mirror: true"), std::string::npos);
  r = Kelvctl({"update", "--os-mirror", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("restored the distribution's apt sources (/etc/apt/sources.list.d/ubuntu.sources)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/ubuntu.sources"), dist);
  EXPECT_EQ(bed().ReadFile("/etc/apt/sources.list.d/kelvra-os.sources"), "");
  bed().Sh("rm -rf /srv/kv-repo/dists/bookworm* /etc/apt/sources.list.d/ubuntu.sources");

  // The node-wide reconcile runs the updates step: auto on in node.yaml
  // brings the timer. (It renders the web role's nginx too, so it comes last.)
  bed().WriteFile("/etc/kelvra/node.yaml", std::string("roles: [web]\nupdates:\n  auto: true\n  repo:\n    url: ") +
                                               kRepoURL + "\n    trust_roots:\n      - \"" + s->root.KeyLine() + "\"\n");
  r = Kelvctl({"reconcile"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("systemctl is-enabled kelvra-update.timer").out, "enabled\n");
}

}  // namespace
}  // namespace kelvra::update
