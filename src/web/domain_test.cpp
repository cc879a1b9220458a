// The website operations as root in a private node (testsupport/privnode.hpp):
// real useradd and chown on copies of the user database, tmpfs over /home,
// /etc/kelvra and /opt. The zone, certificate and mail database calls are
// recording fakes; the DKIM key is made by a stand-in rspamadm (this machine
// has no Rspamd; the daemon test bed runs the real one). The node-wide
// reconcile has no steps in this executable, so it converges nothing.
#include "web/domain.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "account/site_work.hpp"
#include "account/staging.hpp"
#include "apps/records.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "web/docroot.hpp"
#include "mail/dkim.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "testsupport/privnode.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What the fakes saw, and what they answer.
struct Recorded {
  // Each fake adds one line here, in the order it is called, such as "zone a.example save" or
  // "dkim shop.example". The tests compare the whole list, so an unexpected call, a missing one or
  // two swapped ones fail them.
  Lines calls;
  bool zoneCreates = false;        // autoCreateZoneFor makes the zone
  std::string issueFails;          // sslIssueOpts fails with this text
  std::string mailDropFails;       // mailDropDomain fails with this text
};
// The fakes capture nothing, so they share this one object. reset() replaces it with a fresh one,
// which also turns off a failure or a zone that an earlier test asked for.
Recorded rec;

// Names that resolve to the node, by the lookup seam.
std::set<std::string> pointingHere;
// The address must stay the ipv4 that setNode writes, since that match is what makes a name count
// as pointing at the node. A name that is not in pointingHere resolves to nothing, not to some
// other host.
std::vector<std::string> lookup(const std::string& name) {
  if (pointingHere.contains(name)) return {"192.0.2.10"};
  return {};
}

// The entries are positional: zone, unzone, issue, mail drop, DKIM. They have to follow the field
// order of DomainCalls, and only the lambdas' signatures would show a mix-up; the last two have
// the same one, so swapping them would still compile.
const DomainCalls kFakes{
    [](opreg::Ctx&, const state::NodeState&, state::Domain& d, const account::AccountTable&, bool save) {
      rec.calls.push_back("zone " + d.Name + (save ? " save" : ""));
      // Without zoneCreates the call is still recorded, but d.DNS keeps its old value. That is how
      // a test plays a node that has the dns role and yet ends up without a local zone for the
      // name.
      if (!rec.zoneCreates) return;
      d.DNS = "local";
      if (save) (void)d.Save();
    },
    [](opreg::Ctx&, const state::NodeState&, const std::string& name) { rec.calls.push_back("unzone " + name); },
    [](opreg::Ctx&, state::NodeState&, state::Domain& d, bool staging, bool skip) -> base::Error {
      // The suffixes come in a fixed order, so a wildcard request on the staging CA reads "issue
      // a.example wildcard staging". The line is recorded before the failure below is returned, so
      // failed attempts are in the list too.
      rec.calls.push_back("issue " + d.Name + (d.Wildcard ? " wildcard" : "") + (staging ? " staging" : "") +
                          (skip ? " skip" : ""));
      if (!rec.issueFails.empty()) return base::New(rec.issueFails);
      return nullptr;
    },
    [](std::string_view name) -> base::Error {
      rec.calls.push_back("maildrop " + std::string(name));
      if (!rec.mailDropFails.empty()) return base::New(rec.mailDropFails);
      return nullptr;
    },
    [](std::string_view name) -> base::Error {
      rec.calls.push_back("dkim " + std::string(name));
      return nullptr;
    },
};

std::string reason;

// Fixture for the operations that work on real paths. The users and the group are made once for
// the suite; the node's records, the website folders, the fakes and the captured log are put back
// before each test by reset().
class Domains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Where the private node cannot be entered, the suite's setup ends quietly and each test skips
    // itself in SetUp, which asks again and reports the reason.
    if (!testing::EnterPrivateNode({"/opt"}, reason)) return;
    for (const char* user : {"bob", "carol"})
      ASSERT_EQ(sys::RunQ("useradd", {"--create-home", "--home-dir", std::string("/home/") + user, user}), nullptr);
    // DKIMKeysAreMadeOnce looks this group up and expects the key directory to belong to it.
    ASSERT_EQ(sys::RunQ("groupadd", {"--system", "_rspamd"}), nullptr);
  }
  // The private node lasts as long as the process: a later run of the suite
  // in it (a repeat) adds the same users and group again. Forced: userdel
  // refuses a user while any process of its uid runs, and /proc shows the
  // machine's processes, where other tests' users of the same uid come and go.
  static void TearDownTestSuite() {
    // The deletions below must run inside the private node only; outside it they would go for the
    // machine's own users named bob and carol.
    if (!testing::EnterPrivateNode({"/opt"}, reason)) return;
    for (const char* user : {"bob", "carol"})
      EXPECT_EQ(sys::RunQ("userdel", {"--force", "--remove", user}), nullptr) << user;
    EXPECT_EQ(sys::RunQ("groupdel", {"_rspamd"}), nullptr);
  }

  void SetUp() override {
    std::string r;
    if (!testing::EnterPrivateNode({"/opt"}, r)) GTEST_SKIP() << r;
    testing::FillReconcileSteps();
    // The real calls have to be saved before reset(), which installs kFakes. The other way round
    // TearDown would put the fakes back as if they were the originals.
    saved_ = domainCalls();
    reset();
    // Both sinks only collect. As the expectations show, lines reach Log without the "[kelvra]"
    // prefix, while those given to Warn already carry it.
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ctx_.Warn = [this](const std::string& l) { warns_.push_back(l); };
  }
  // A node with two accounts and one PHP series, nothing else.
  void reset() {
    // The entries go one by one and the directory itself stays, because /etc/kelvra is a mount
    // point here and cannot be removed.
    for (const auto& e : fs::directory_iterator("/etc/kelvra")) fs::remove_all(e.path());
    // The homes stay, since useradd made them once for the whole suite; what goes is the content
    // that the tests put into them.
    for (const char* d : {"/opt/kelvra", "/home/bob/domains", "/home/bob/imap", "/home/carol/domains", "/tmp/outside"})
      fs::remove_all(d);
    for (const char* user : {"bob", "carol"}) {
      testing::WriteFile(std::string("/etc/kelvra/accounts/") + user + ".yaml",
                         std::string("username: ") + user + "\ntype: user\nstate: active\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
      fs::create_directories(std::string("/home/") + user + "/domains");
    }
    // An empty file is enough for series 84 to count as installed for the fpm SAPI. No other
    // series has one, and there is nothing for lsphp, which the refusal cases for "83" and
    // litespeed rely on.
    testing::WriteFile("/opt/kelvra/php/84/sbin/php-fpm", "");
    setNode("roles: [web]\nwebserver: nginx\n");
    rec = Recorded{};
    pointingHere.clear();
    domainCalls() = kFakes;
    sys::SetLookupForTesting(lookup);
    logs_.clear();
    warns_.clear();
  }
  void TearDown() override {
    domainCalls() = saved_;
    sys::SetLookupForTesting(nullptr);
  }

  // The extra text is appended as further top-level YAML keys. It must not name hostname, ipv4 or
  // default_php again, or the file would hold the same key twice.
  void setNode(const std::string& extra) {
    testing::WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nipv4: 192.0.2.10\ndefault_php: \"84\"\n" + extra);
  }
  // An empty Account stands for bob, so a test names the account only when it matters. The
  // parameters are taken by value, so the caller's copy, such as a table row, keeps its empty
  // field.
  base::Result<DomainView> add(DomainAddParams p) {
    if (p.Account.empty()) p.Account = "bob";
    return domainAdd(ctx_, p);
  }
  // lstat reports a link's own owner, not its target's. A missing path gives the uid -1, which
  // matches no user, so the comparison fails in a readable way.
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  static uid_t uidOf(const char* user) { return sys::userIDs(user)->uid; }
  // Renders a typed failure as "code/field: message" and another error as "plain: message", so one
  // string comparison also checks which kind of error came back. The error must not be null, as
  // its message is read.
  static std::string failure(const base::Error& err) {
    const opreg::Failure* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
  }

  // Actor is left at its default, which passes as an administrator:
  // SubdomainsOfTheSameAccountGetAParentAndNoLocalMail uses the foreign-parent override without
  // setting it.
  opreg::Ctx ctx_;
  Lines logs_, warns_;
  DomainCalls saved_{};
};

TEST_F(Domains, AddSavesTheRecordAndGivesTheAccountItsDocumentRoot) {
  auto v = add({.Domain = "shop.example"});
  ASSERT_TRUE(v) << v.error().Message();
  // The view shows the series with a dot, "8.4", while the record keeps the bare "84", as the
  // check on d->PHP below shows. Parameters take the bare form as well.
  EXPECT_EQ(v->PHP, "8.4");
  EXPECT_EQ(v->SSL, "-");
  EXPECT_EQ(v->DocRoot, "/home/bob/domains/shop.example/public_html");

  auto d = state::LoadDomain("shop.example");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Account, "bob");
  EXPECT_EQ(d->PHP, "84");
  // Empty because this node lacks the mail role; with it the same add stores "local".
  EXPECT_EQ(d->Mail, "");
  EXPECT_TRUE(d->Aliases.empty());
  EXPECT_TRUE(base::ParseRFC3339(d->CreatedAt)) << d->CreatedAt;

  const std::string root = "/home/bob/domains/shop.example";
  // The process runs as root, so each level has to be handed to bob: the site's folder,
  // public_html and the placeholder page. A level left to root would be one he cannot write in.
  for (const std::string& p : {root, root + "/public_html", root + "/public_html/index.html"})
    EXPECT_EQ(ownerOf(p), uidOf("bob")) << p;
  EXPECT_NE(testing::ReadFile(root + "/public_html/index.html").find("<html"), std::string::npos);
  EXPECT_EQ(logs_, (Lines{"domain shop.example created for account bob (PHP 8.4)",
                          "SSL skipped: shop.example does not (yet) point to this server — run later: kelvctl ssl "
                          "issue shop.example"}));
  // Nothing is called: the node has neither the dns nor the mail role, and the name does not
  // resolve here, so no certificate is asked for.
  EXPECT_EQ(rec.calls, Lines{});

  // Carol asks this time, and the answer is still that the domain exists: a name is taken for the
  // whole node, not per account.
  auto again = add({.Domain = "shop.example", .Account = "carol"});
  ASSERT_FALSE(again);
  EXPECT_EQ(failure(again.error()), "domain_exists/domain: domain \"shop.example\" already exists");
}

TEST_F(Domains, AnExistingIndexIsLeftAlone) {
  // The folder is there before the website is added, so the add has to accept an existing document
  // root and hold back only its placeholder page.
  testing::WriteFile("/home/bob/domains/shop.example/public_html/index.html", "mine\n");
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  EXPECT_EQ(testing::ReadFile("/home/bob/domains/shop.example/public_html/index.html"), "mine\n");
}

TEST_F(Domains, RefusalsBeforeAnythingIsWritten) {
  // Each row gives extra node.yaml text, the parameters and the failure as failure() renders it.
  // "8.4" is refused although 84 is installed, because the parameter is the bare series; with
  // litespeed the default 84 is refused because that web server needs the lsphp SAPI.
  struct Case {
    std::string node;
    DomainAddParams p;
    std::string want;
  } cases[] = {
      {"", {.Domain = "a.example", .PHP = "83"},
       "php_not_installed/php: PHP version \"83\" is not installed for the fpm SAPI (kelvctl php add 83)"},
      {"", {.Domain = "a.example", .PHP = "8.4"},
       "php_not_installed/php: PHP version \"8.4\" is not installed for the fpm SAPI (kelvctl php add 8.4)"},
      {"default_php: \"\"\n", {.Domain = "a.example"},
       "php_not_installed/php: PHP version \"\" is not installed for the fpm SAPI (kelvctl php add )"},
      {"webserver: litespeed\n", {.Domain = "a.example"},
       "php_not_installed/php: PHP version \"84\" is not installed for the lsphp SAPI (kelvctl php add 84)"},
      {"", {.Domain = "a.example", .DocrootStyle = "Inside"},
       "invalid_value/docroot_style: --docroot-style takes own or da, not \"Inside\""},
      {"", {.Domain = "a.example", .DocrootStyle = "da"},
       "invalid_value/docroot_style: --docroot-style da only means anything for a subdomain of a website hosted "
       "here"},
      {"", {.Domain = "a.example", .Account = "nobody-here"}, "plain: account \"nobody-here\" does not exist"},
  };
  for (const Case& c : cases) {
    std::string node = "roles: [web]\n" + c.node;
    if (c.node.find("webserver") == std::string::npos) node += "webserver: nginx\n";
    // A row that sets default_php cannot go through setNode, which writes that key itself. The
    // file is written directly here, so that the row's empty value is the only one.
    if (c.node.find("default_php") != std::string::npos) {
      testing::WriteFile("/etc/kelvra/node.yaml", "hostname: web1.example\nipv4: 192.0.2.10\n" + node);
    } else {
      setNode(node);
    }
    auto v = add(c.p);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(failure(v.error()), c.want);
    // Both places are checked because an add writes to both: the folder in the home and the record
    // in /etc/kelvra. A refusal that came between the two writes would leave one behind.
    EXPECT_FALSE(fs::exists("/home/bob/domains/a.example")) << c.want;
    EXPECT_FALSE(fs::exists("/etc/kelvra/domains/a.example.yaml")) << c.want;
  }
}

// A website's name is held to what the files named after it can carry:
// 229 octets are taken, one more is refused before anything is written.
TEST_F(Domains, TheLongestNameAWebsiteCanHave) {
  setNode("roles: [web]\nwebserver: nginx\n");
  const std::string l63(63, 'a');
  // Three labels of 63 with their dots make 192 octets, 29 more make 221, and ".example" brings it
  // to 229. The longest file name is then "webmail." (8) + 229 + ".apache.access.log" (18) = 255.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(29, 'b') + ".example";
  ASSERT_EQ(longest.size(), kMaxSiteName);
  ASSERT_EQ(kMaxSiteName, 229u);
  // The extra octet also makes the first label 64 long, one over the DNS limit for a label. The
  // expected answer is about the whole name, so that check has to come first.
  const std::string past = "c" + longest;
  auto refused = add({.Domain = past});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure(refused.error()),
            "invalid_parameter/domain: a website's name is at most 229 octets, so that every file named after it fits "
            "the file system's 255 (the longest is webmail.<name>.apache.access.log); \"" +
                past + "\" is 230");
  EXPECT_FALSE(fs::exists("/etc/kelvra/domains/" + past + ".yaml"));
  auto taken = add({.Domain = longest});
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(fs::exists("/etc/kelvra/domains/" + longest + ".yaml"));
}

TEST_F(Domains, SubdomainsOfTheSameAccountGetAParentAndNoLocalMail) {
  setNode("roles: [web, mail]\nwebserver: nginx\n");
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  // The style is given in capitals on purpose: it is accepted and saved as "da", as the record
  // shows below.
  auto sub = add({.Domain = "blog.shop.example", .DocrootStyle = "DA"});
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->Parent, "shop.example");
  // A sub-domain with a parent in the same account does not get local mail on its own, even on a
  // node with the mail role. With no_parent, further down, the same kind of name gets "local".
  EXPECT_EQ(sub->Mail, "remote");
  // The "da" style puts the site into the parent's public_html, under the label in front of the
  // parent's name: blog.shop.example becomes public_html/blog.
  EXPECT_EQ(sub->DocRoot, "/home/bob/domains/shop.example/public_html/blog");
  EXPECT_EQ(state::LoadDomain("blog.shop.example")->DocrootStyle, "da");
  EXPECT_EQ(ownerOf("/home/bob/domains/shop.example/public_html/blog/index.html"), uidOf("bob"));
  // DKIM only for the parent, which delivers its mail here.
  EXPECT_EQ(rec.calls, Lines{"dkim shop.example"});
  EXPECT_EQ(state::LoadDomain("shop.example")->Mail, "local");

  // Another account's website (placed there by an administrator) is no
  // parent; no_parent leaves none either.
  auto other = add({.Domain = "x.shop.example", .Account = "carol", .AllowForeignParent = true});
  ASSERT_TRUE(other) << failure(other.error());
  EXPECT_EQ(other->Parent, "");
  auto none = add({.Domain = "y.shop.example", .NoParent = true});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Parent, "");
  EXPECT_EQ(none->Mail, "local");
}

// carol holds shop.example with the alias alt.example, and the zone
// zoned.example; bob asks for names inside them.
TEST_F(Domains, NamesInsideAnotherAccountNeedTheAdministratorsOverride) {
  ASSERT_TRUE(add({.Domain = "shop.example", .Account = "carol"}));
  auto shop = state::LoadDomain("shop.example");
  shop->Aliases.push_back({.Name = "alt.example"});
  ASSERT_TRUE(shop->Save());
  // This zone has no website beside it, so the zoned.example cases can only be refused because of
  // the zone record.
  ASSERT_TRUE((state::DNSZone{.Zone = "zoned.example", .Provider = "powerdns", .Account = "carol"}.Save()));
  const std::string how = "; an administrator can allow it with --allow-foreign-parent";
  // An empty want means that the add succeeds. myshop.example ends in the text "shop.example" but
  // is not inside it, because the match has to begin at a dot. A name equal to the zone "is
  // already" a zone, while one below it "lies inside" the zone.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"shop.carol.example", ""},
      {"mail.shop.example", "conflict/domain: mail.shop.example lies inside shop.example, a website of another account" + how},
      {"x.alt.example", "conflict/domain: x.alt.example lies inside alt.example, an alias of a website of another account" + how},
      {"zoned.example", "conflict/domain: zoned.example is already a DNS zone of another account" + how},
      {"www.zoned.example", "conflict/domain: www.zoned.example lies inside zoned.example, a DNS zone of another account" + how},
      {"myshop.example", ""},
  };
  for (const Case& c : cases) {
    auto v = add({.Domain = c.name});
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(v) << c.name << ": " << failure(v.error());
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(failure(v.error()), c.want);
    EXPECT_FALSE(fs::exists("/etc/kelvra/domains/" + c.name + ".yaml")) << c.name;
    EXPECT_FALSE(fs::exists("/home/bob/domains/" + c.name)) << c.name;
  }
  EXPECT_EQ(rec.calls, Lines{});

  // The override is the administrator's alone; for an administrator it
  // warns and goes on.
  ctx_.Actor = "user:bob";
  auto user = add({.Domain = "mail.shop.example", .AllowForeignParent = true});
  ASSERT_FALSE(user);
  EXPECT_EQ(failure(user.error()),
            "forbidden/allow_foreign_parent: only an administrator can place a name inside the names of another account");
  ctx_.Actor = "cli";
  auto admin = add({.Domain = "mail.shop.example", .AllowForeignParent = true});
  ASSERT_TRUE(admin) << failure(admin.error());
  EXPECT_EQ(admin->Account, "bob");
  // Exactly one warning: bob's refused attempt just before did not leave one.
  EXPECT_EQ(warns_, Lines{"[kelvra] warning: mail.shop.example lies inside shop.example, a website of another "
                          "account; allowed by --allow-foreign-parent"});
}

TEST_F(Domains, TheWwwAliasOnlyWhenItPointsHere) {
  // Only the www name resolves here, not shop.example itself, so the alias depends on the lookup
  // of the www name alone.
  pointingHere = {"www.shop.example"};
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  ASSERT_TRUE(add({.Domain = "other.example"}));
  auto shop = state::LoadDomain("shop.example");
  ASSERT_EQ(shop->Aliases.size(), 1u);
  // A short alias has nothing but its name, so it is saved as a plain list item, as the YAML check
  // below shows.
  EXPECT_TRUE(shop->Aliases[0].Short());
  EXPECT_EQ(shop->Aliases[0].Name, "www.shop.example");
  EXPECT_NE(testing::ReadFile("/etc/kelvra/domains/shop.example.yaml").find("aliases:\n    - www.shop.example\n"),
            std::string::npos);
  EXPECT_TRUE(state::LoadDomain("other.example")->Aliases.empty());
}

TEST_F(Domains, ZoneMailHintAndCertificateChoices) {
  // A wildcard certificate depends on the local zone and not on where the name points: the first
  // row issues although nothing resolves, the second skips although the name points here. The mail
  // hint is expected where the domain has local mail and no zone call was made for it.
  struct Case {
    std::string roles;
    bool zone;
    bool resolves;
    DomainAddParams p;
    Lines calls;
    bool hint;
    std::string certLine;  // a log line about the certificate, if any
  } cases[] = {
      {"[web, dns]", true, false, {.Domain = "a.example", .Wildcard = true},
       {"zone a.example save", "issue a.example wildcard"}, false, ""},
      {"[web, dns, mail]", false, true, {.Domain = "a.example", .Wildcard = true},
       {"dkim a.example", "zone a.example save"}, false,
       "wildcard SSL skipped: a.example has no local zone — run later: kelvctl ssl issue a.example --wildcard"},
      {"[web, mail]", false, true, {.Domain = "a.example"}, {"dkim a.example", "issue a.example"}, true, ""},
      {"[web, dns, mail]", true, true, {.Domain = "a.example", .NoDNS = true}, {"dkim a.example", "issue a.example"},
       true, ""},
      {"[web, dns]", true, true, {.Domain = "a.example", .NoSSL = true}, {"zone a.example save"}, false, ""},
  };
  for (const Case& c : cases) {
    // Each row adds a.example again, so the record of the row before has to go first. reset() also
    // writes a plain web node and clears rec and pointingHere, so the row's own settings must come
    // after it.
    reset();
    setNode("roles: " + c.roles + "\nwebserver: nginx\n");
    rec.zoneCreates = c.zone;
    if (c.resolves) pointingHere = {"a.example"};
    auto v = add(c.p);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(rec.calls, c.calls) << c.roles;
    const std::string hint = "local mail delivery enabled — DNS records: kelvctl mail records a.example";
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(), hint), c.hint ? 1 : 0) << c.roles;
    if (!c.certLine.empty()) {
      EXPECT_EQ(logs_.back(), c.certLine);
    }
    // "local" needs three things: the dns role, a zone call that creates the zone, and no NoDNS.
    // The fourth row has the first two, but with NoDNS the zone call is not made and the field
    // stays empty.
    EXPECT_EQ(v->DNS, c.zone && !c.p.NoDNS && c.roles.find("dns") != std::string::npos ? "local" : "");
  }
}

TEST_F(Domains, AFailedIssuanceOnlyWarns) {
  pointingHere = {"a.example"};
  rec.issueFails = "the CA said no";
  auto v = add({.Domain = "a.example"});
  // The add succeeds although issuance failed: the website is kept on http, and the certificate
  // can be issued later.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SSL, "-");
  EXPECT_EQ(warns_, Lines{"[kelvra] SSL issuance failed (site is up on http): the CA said no"});
}

TEST_F(Domains, LinksPlantedInTheHomeAreRefused) {
  fs::create_directories("/tmp/outside");
  // The website's own folder is a link out of the home.
  fs::create_directory_symlink("/tmp/outside", "/home/bob/domains/a.example");
  auto v = add({.Domain = "a.example"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "/home/bob/domains/a.example: is a symbolic link; refusing to follow it out of the home directory");
  // The link's target is still empty, so nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty("/tmp/outside"));
  EXPECT_FALSE(fs::exists("/etc/kelvra/domains/a.example.yaml"));

  // A "da" parent whose public_html points elsewhere.
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  fs::remove_all("/home/bob/domains/shop.example/public_html");
  fs::create_directory_symlink("/tmp/outside", "/home/bob/domains/shop.example/public_html");
  // Here the link is in the middle of the path, since blog's folder would be public_html/blog
  // inside the parent's. The check therefore has to look at each step of the way, not only at the
  // last one.
  auto sub = add({.Domain = "blog.shop.example", .DocrootStyle = "da"});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Message(), "/home/bob/domains/shop.example/public_html: is a symbolic link; refusing to "
                                   "follow it out of the home directory");
  EXPECT_TRUE(fs::is_empty("/tmp/outside"));
}

TEST_F(Domains, PurgeRemovesOnlyWhatTheWalkReaches) {
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  // The label is "etc" so that, once public_html is a link, the path of this site's folder would
  // lead to /tmp/outside/etc, where the file to be kept lies.
  ASSERT_TRUE(add({.Domain = "etc.shop.example", .DocrootStyle = "da"}));
  // The parent's public_html becomes a link to a tree outside the home that
  // holds a folder of the sub-domain's label.
  testing::WriteFile("/tmp/outside/etc/keep", "x");
  fs::remove_all("/home/bob/domains/shop.example/public_html");
  fs::create_directory_symlink("/tmp/outside", "/home/bob/domains/shop.example/public_html");
  // The purge cannot get to the folder without following the link, so it leaves the files alone
  // and still removes the record. The removal counts as a success.
  auto v = domainRemove(ctx_, "etc.shop.example", true);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(testing::ReadFile("/tmp/outside/etc/keep"), "x");
  EXPECT_FALSE(fs::exists("/etc/kelvra/domains/etc.shop.example.yaml"));

  // A website folder that is itself a link: the link goes, not its target.
  ASSERT_TRUE(add({.Domain = "a.example"}));
  fs::remove_all("/home/bob/domains/a.example");
  fs::create_directory_symlink("/tmp/outside", "/home/bob/domains/a.example");
  ASSERT_TRUE(domainRemove(ctx_, "a.example", true));
  // symlink_status looks at the link itself. A plain exists would follow it and would also say
  // false for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/bob/domains/a.example")));
  EXPECT_EQ(testing::ReadFile("/tmp/outside/etc/keep"), "x");
}

TEST_F(Domains, RemoveDeletesWhatBelongsToTheName) {
  setNode("roles: [web, dns, mail]\nwebserver: nginx\n");
  rec.zoneCreates = true;
  ASSERT_TRUE(add({.Domain = "shop.example", .NoSSL = true}));
  // The zone is created for shop.example only, so blog.shop.example is saved without local dns.
  // The two removals below differ for that reason: one drops a zone, the other does not.
  rec.zoneCreates = false;
  ASSERT_TRUE(add({.Domain = "blog.shop.example", .NoSSL = true, .DocrootStyle = "da"}));
  // The fakes make no files, so the certificate, the key and a stored mail are put in place by
  // hand for the removal to find or to leave.
  testing::WriteFile("/etc/kelvra/ssl/shop.example/fullchain.pem", "x");
  testing::WriteFile("/etc/kelvra/dkim/shop.example/kelvra.key", "x");
  testing::WriteFile("/home/bob/imap/shop.example/new/1", "mail");
  rec.calls.clear();
  // The failure stays set for both removals below. Each goes on regardless: the record and the key
  // directory are removed, and the error from the mail database is only a warning.
  rec.mailDropFails = "the mail database is locked";

  auto v = domainRemove(ctx_, "shop.example", false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Name, "shop.example");
  EXPECT_EQ(v->PHP, "8.4");
  EXPECT_EQ(rec.calls, (Lines{"unzone shop.example", "maildrop shop.example"}));
  EXPECT_EQ(warns_, Lines{"[kelvra] warning: mail records not removed: the mail database is locked"});
  EXPECT_EQ(logs_.back(), "domain shop.example removed");
  for (const char* gone : {"/etc/kelvra/domains/shop.example.yaml", "/etc/kelvra/ssl/shop.example",
                           "/etc/kelvra/dkim/shop.example"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // Without purge the files and the mail store stay.
  EXPECT_TRUE(fs::exists("/home/bob/domains/shop.example/public_html/index.html"));
  EXPECT_TRUE(fs::exists("/home/bob/imap/shop.example/new/1"));

  // Purging the "da" sub-domain takes only its folder inside the parent's.
  rec.calls.clear();
  // The parent's record is already gone by now, and the purge still finds the sub-domain's folder
  // inside the parent's document root, without touching the parent's own page.
  ASSERT_TRUE(domainRemove(ctx_, "blog.shop.example", true));
  EXPECT_EQ(rec.calls, Lines{"maildrop blog.shop.example"});  // its dns was never local
  EXPECT_FALSE(fs::exists("/home/bob/domains/shop.example/public_html/blog"));
  EXPECT_TRUE(fs::exists("/home/bob/domains/shop.example/public_html/index.html"));

  auto missing = domainRemove(ctx_, "shop.example", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "domain \"shop.example\" does not exist");
}

// While a restore or an install of the account writes into her home (her
// account's lock held), a removal of her domain refuses at once and changes
// nothing; once it is let go the removal goes on.
TEST_F(Domains, RemovalRefusesWhileHerAccountsLockIsHeld) {
  setNode("roles: [web]\nwebserver: nginx\n");
  ASSERT_TRUE(add({.Domain = "shop.example", .NoSSL = true}));
  {
    // The lock lasts as long as this variable, so the inner block decides when it is let go. It is
    // held by the same thread that asks for the removal: a removal that waited for it, and did not
    // refuse, would never return.
    auto held = account::lockStaging("bob");
    ASSERT_TRUE(held);
    auto refused = domainRemove(ctx_, "shop.example", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "a backup, move or restore of account bob is running; remove the domain once it is done");
    EXPECT_TRUE(fs::exists("/etc/kelvra/domains/shop.example.yaml"));
  }
  EXPECT_TRUE(domainRemove(ctx_, "shop.example", false));
}

// While an application's update on a site holds its installation's lock
// (it runs beside the node write lock), the changes of that site under the
// node write lock refuse at once and change nothing; another site of hers is
// not held up, and once the update is over the change goes on.
TEST_F(Domains, SiteChangesRefuseWhileAnApplicationOnTheSiteChanges) {
  setNode("roles: [web]\nwebserver: nginx\n");
  ASSERT_TRUE(add({.Domain = "shop.example", .NoSSL = true}));
  ASSERT_TRUE(add({.Domain = "other.example", .NoSSL = true}));
  // Only shop.example has an installation on it; other.example is the site that must not be held
  // up. The update returns an error value, so false means success.
  ASSERT_FALSE(apps::appRegistryUpdate([](apps::AppRegistry& reg) -> base::Result<bool> {
    reg.Attach({.ID = "phpbb:shop.example", .App = "phpbb", .Domain = "shop.example", .Account = "bob"},
               base::Time::Unix(1765000000, 0));
    return true;
  }));
  fs::create_directories("/home/bob/site");
  auto bob = sys::userIDs("bob");
  ASSERT_TRUE(bob);
  ASSERT_EQ(::chown("/home/bob/site", bob->uid, bob->gid), 0);
  // The site operations reach the application check through this hook. It is shared by the whole
  // process, so the old value is put back at the end.
  const account::SiteWorkFn saved = account::siteWorkCheck();
  account::siteWorkCheck() = &apps::appRefuseWhileChanging;
  struct Case {
    // The words that the refusal must contain for this operation, as in "...is running; remove the
    // domain once it is done".
    const char* doing;
    std::function<base::Error(const std::string&)> change;
  } cases[] = {
      {"change the document root",
       [&](const std::string& d) {
         auto r = docrootSet(ctx_, {.Domain = d, .Path = "site", .Confirm = true});
         return r ? base::Error{} : r.error();
       }},
      {"remove the domain",
       [&](const std::string& d) {
         // This has to be the last row: it succeeds on both sites and takes their records away,
         // and a row after it would have nothing to change.
         auto r = domainRemove(ctx_, d, false);
         return r ? base::Error{} : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doing);
    // Read anew for each row, because the row before has changed the record once its lock was
    // released.
    const std::string before = testing::ReadFile("/etc/kelvra/domains/shop.example.yaml");
    {
      auto held = apps::appLockInstallation("phpbb:shop.example");
      ASSERT_TRUE(held);
      base::Error refused = c.change("shop.example");
      // An empty error has no message to read, so a change that was wrongly let through is
      // compared as "" and shows up as a plain mismatch.
      EXPECT_EQ(refused ? refused.Message() : "", base::Sprintf("an install, update or restore of phpbb:shop.example is "
                                                                "running; %s once it is done",
                                                                c.doing));
      EXPECT_EQ(testing::ReadFile("/etc/kelvra/domains/shop.example.yaml"), before);
      EXPECT_FALSE(c.change("other.example")) << "her other site is not held up";
    }
    EXPECT_FALSE(c.change("shop.example"));
  }
  account::siteWorkCheck() = saved;
}

TEST_F(Domains, ListShowsEveryWebsite) {
  auto empty = domainList();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "no domains");
  ASSERT_TRUE(add({.Domain = "shop.example"}));
  // Written by hand, since an add would refuse a series that is not installed. The list still
  // shows it, with the PHP column as stored, "74", and puts it first although it was written
  // second.
  testing::WriteFile("/etc/kelvra/domains/old.example.yaml",
                     "name: old.example\naccount: carol\nphp: \"74\"\nssl: true\ncreated_at: \"2020-01-01T00:00:00Z\"\n");
  auto list = domainList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Text(),
            "DOMAIN                           ACCOUNT          PHP    SSL\n"
            "old.example                      carol            74     yes\n"
            "shop.example                     bob              8.4    -");
}

TEST(DomainViews, AliasesAgainstTheCertificate) {
  // The views only read files, so a redirected root is enough: this test needs neither root nor
  // the private node, and paths::At gives the directory inside that root.
  testing::ScopedRoot root;
  const std::string dir = paths::At("/etc/kelvra/ssl/shop.example");
  fs::create_directories(dir);
  ASSERT_EQ(sys::RunQ("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=ignored.example", "-addext",
                                  "subjectAltName=DNS:Shop.Example,DNS:WWW.shop.example", "-keyout", dir + "/privkey.pem",
                                  "-out", dir + "/fullchain.pem", "-days", "1"}),
            nullptr);
  // Aliases are judged by the names in the certificate on disk. Alternative names count in lower
  // case, and the common name is left out when there are any, so ignored.example is not in the
  // set.
  state::Domain site;
  site.Name = "shop.example";
  site.Account = "bob";
  site.SSL = true;
  state::DomainAlias www{.Name = "www.shop.example"};
  state::DomainAlias shop{.Name = "Shop.Example", .Redirect = true, .Mail = false, .Zone = true,
                          .PendingDNS = true, .CreatedAt = "2026-02-01T00:00:00Z"};
  state::DomainAlias later{.Name = "later.example"};
  site.Aliases = {www, shop, later};
  EXPECT_EQ(certificateNameSet(site), (std::set<std::string>{"shop.example", "www.shop.example"}));

  DomainView v = domainView(site, "8.4");
  ASSERT_EQ(v.Aliases.size(), 3u);
  EXPECT_EQ(base::ToJSON(v.Aliases[0]),
            R"({"domain":"shop.example","alias":"www.shop.example","kind":"alias","mail":true,"zone":false,"ssl":"active"})");
  // The alias is shown as written, "Shop.Example", but compared without regard to case. It is
  // "active" despite PendingDNS, because the certificate covers it; later.example is not covered
  // and comes out as "pending_dns".
  EXPECT_EQ(base::ToJSON(v.Aliases[1]),
            R"({"domain":"shop.example","alias":"Shop.Example","kind":"redirect","mail":false,"zone":true,"ssl":"active","created_at":"2026-02-01T00:00:00Z"})");
  EXPECT_EQ(v.Aliases[2].SSL, "pending_dns");
  // The certificate is still on disk, but with SSL off for the website its names no longer matter
  // and the alias reads "off".
  site.SSL = false;
  EXPECT_EQ(domainView(site, "8.4").Aliases[0].SSL, "off");

  // Only the common name: it counts. No certificate: nothing does.
  ASSERT_EQ(sys::RunQ("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=Only.Example", "-keyout", dir + "/privkey.pem", "-out",
                                  dir + "/fullchain.pem", "-days", "1"}),
            nullptr);
  EXPECT_EQ(certificateNameSet(site), std::set<std::string>{"only.example"});
  // A file that does not parse gives an empty set and not an error, so a view can still be made.
  testing::WriteFile(dir + "/fullchain.pem", "garbage");
  EXPECT_EQ(certificateNameSet(site), std::set<std::string>{});
}

TEST(ResolvesHere, ComparesTheNodesTwoAddressesAsText) {
  state::NodeState node;
  node.IPv4 = "127.0.0.1";
  // This has to come before the seam is installed below, which would answer in place of the
  // resolver.
  EXPECT_TRUE(ResolvesHere(node, "localhost"));  // the real resolver, through /etc/hosts
  // Static so that the lambda, which captures nothing, can read it; the loop changes the answer
  // for each case.
  static std::vector<std::string> answer;
  sys::SetLookupForTesting([](const std::string&) { return answer; });
  // One matching address is enough, as in the third row, where only the IPv6 one fits. In the last
  // row the answer and the node's addresses are all empty, and two empty texts must not count as a
  // match.
  struct Case {
    std::vector<std::string> answer;
    std::string v4, v6;
    bool want;
  } cases[] = {
      {{}, "192.0.2.1", "", false},
      {{"192.0.2.1"}, "192.0.2.1", "", true},
      {{"2001:db8::1", "192.0.2.9"}, "192.0.2.1", "2001:db8::1", true},
      {{"2001:db8::1"}, "192.0.2.1", "2001:db8:0:0::1", false},  // another text of the same address
      {{"192.0.2.7"}, "192.0.2.1", "", false},                    // a further address of the node
      {{""}, "", "", false},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    node.IPv4 = c.v4;
    node.IPv6 = c.v6;
    node.IPs = {state::NodeIP{.Address = "192.0.2.7", .Type = "shared"}};
    EXPECT_EQ(ResolvesHere(node, "shop.example"), c.want) << c.v6;
  }
  sys::SetLookupForTesting(nullptr);
}

// A stand-in for Rspamd's key generator: writes a key to -k and prints a
// record, counting its runs.
constexpr const char* kKeygen = R"(#!/bin/sh
echo run >> /tmp/keygen.runs
while [ $# -gt 0 ]; do case "$1" in -k) key="$2"; shift;; -d) dom="$2"; shift;; esac; shift; done
[ "$dom" = broken.example ] && { echo "no entropy" >&2; exit 3; }
echo "PRIVATE $dom" > "$key"
printf 'kelvra._domainkey IN TXT ( "v=DKIM1; k=rsa; "\n\t"p=KEY%s" ) ;\n' "$$"
)";

TEST_F(Domains, DKIMKeysAreMadeOnce) {
  testing::WriteFile("/opt/bin/rspamadm", kKeygen);
  ::chmod("/opt/bin/rspamadm", 0755);
  ::unlink("/tmp/keygen.runs");
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", ("/opt/bin:" + path).c_str(), 1);
  const std::string dir = "/etc/kelvra/dkim/shop.example";

  ASSERT_EQ(mail::dkimEnsure("shop.example"), nullptr);
  ASSERT_EQ(mail::dkimEnsure("shop.example"), nullptr);
  EXPECT_EQ(testing::ReadFile("/tmp/keygen.runs"), "run\n");
  const std::string record = testing::ReadFile(dir + "/kelvra.txt");
  EXPECT_TRUE(record.starts_with("kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=KEY")) << record;
  EXPECT_TRUE(record.ends_with(") ;\n")) << record;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/kelvra.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. With 0640 on the key and 0750 on the
  // directory, the group can read but not change them, and others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const struct group* rspamd = ::getgrnam("_rspamd");
  ASSERT_NE(rspamd, nullptr);
  // st was last filled from the directory, so this is the directory's group and not the key
  // file's.
  EXPECT_EQ(st.st_gid, rspamd->gr_gid);

  // With the record gone, a new pair replaces the old one.
  ::unlink((dir + "/kelvra.txt").c_str());
  ASSERT_EQ(mail::dkimEnsure("shop.example"), nullptr);
  EXPECT_EQ(testing::ReadFile("/tmp/keygen.runs"), "run\nrun\n");
  EXPECT_NE(testing::ReadFile(dir + "/kelvra.txt"), record);

  base::Error err = mail::dkimEnsure("broken.example");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Message().starts_with("generating DKIM key for broken.example: ")) << err.Message();
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace kelvra::web
