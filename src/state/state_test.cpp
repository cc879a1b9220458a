/*
 * Checks the state records (accounts, domains, zones, the node and its DNS settings) from their
 * YAML text up to the values derived from them. Tests that touch files create a ScopedRoot first,
 * then place files under paths::Etc() and call the loaders, so the path is asked for while the
 * root is alive. The golden tests fix the written form byte for byte, the store tests fix errors,
 * file modes and name checks, and the rest work on records built in memory. Expected strings here
 * are a file format: changing one means that saved files change too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/errors.hpp"
#include "state/node.hpp"
#include "state/store.hpp"
#include "testsupport/dir_entries.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Golden files are read from the source tree through KELVRA_SOURCE_DIR, so that tree must still be
// in place when the test binary runs.
std::string Golden(const std::string& name) {
  return ReadFile(((fs::path(KELVRA_SOURCE_DIR) / "src" / "state") / "testdata" / name).string());
}

// Masking with 07777 drops the file type but keeps setuid, setgid and sticky, so a result compares
// directly with 0755 or 0600. A failed stat gives -1, which no masked mode can equal.
int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

using kelvra::testing::Entries;

// Each golden file loads, and saves back to the same bytes.
template <class T, class Load>
void RoundTrip(const std::string& golden, const std::string& path, Load load) {
  std::string text = Golden(golden);
  // A golden file that reads as nothing stops here; otherwise two empty texts could compare equal
  // and pass. An ASSERT returns from this helper alone, so the caller goes on with its next
  // record.
  ASSERT_FALSE(text.empty()) << golden;
  WriteFile(path, text);
  auto rec = load();
  ASSERT_TRUE(rec) << golden << ": " << rec.error().Message();
  ASSERT_TRUE(rec->Save()) << golden;
  EXPECT_EQ(ReadFile(path), text) << golden;
}

TEST(StateGolden, RecordsRoundTripByteForByte) {
  testing::ScopedRoot root;
  RoundTrip<Account>("account.yaml", paths::Etc() + "/accounts/alice.yaml", [] { return LoadAccount("alice"); });
  RoundTrip<Domain>("domain.yaml", paths::Etc() + "/domains/shop.test.yaml", [] { return LoadDomain("shop.test"); });
  RoundTrip<NodeState>("node.yaml", paths::Etc() + "/node.yaml", [] { return LoadNode(); });
  RoundTrip<DNSZone>("zone.yaml", paths::Etc() + "/dns/zones/shop.test.yaml", [] { return LoadDNSZone("shop.test"); });
  // LoadDNS also takes the node, so it does not fit RoundTrip's calls. The byte comparison shows
  // as well that defaults filled in on loading add nothing to this file when it is saved.
  WriteFile(paths::Etc() + "/dns.yaml", Golden("dns.yaml"));
  auto dns = LoadDNS(NodeState{});
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_TRUE(dns->Save());
  EXPECT_EQ(ReadFile(paths::Etc() + "/dns.yaml"), Golden("dns.yaml"));
}

TEST(StateGolden, LoadedValues) {
  testing::ScopedRoot root;
  WriteFile(paths::Etc() + "/accounts/alice.yaml", Golden("account.yaml"));
  auto a = LoadAccount("alice");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Limits.Inodes, 1024000);
  ASSERT_TRUE(a->MailLimits.has_value());  // an empty mapping is a present override
  // The account's override is present but sets no rate, so merging it over 200 leaves 200.
  EXPECT_EQ(MailLimits{200}.Merge(&*a->MailLimits).MailboxRate(), 200);
  // Two optionals are nested here: the policy may be absent, and Enabled may be unset within it.
  // Both are checked before the dereference, because an explicit false must stay distinct from
  // unset.
  ASSERT_TRUE(a->BackupPolicy && a->BackupPolicy->Enabled);
  EXPECT_FALSE(*a->BackupPolicy->Enabled);
  EXPECT_EQ(a->Suspend->Note, "invoice 42 unpaid\nsecond reminder sent");
  EXPECT_EQ(a->SuspendReason(), "payment");
  EXPECT_EQ(a->BackupSchedules.at(0).Created, "2026-01-02T03:04:05+01:00");

  WriteFile(paths::Etc() + "/domains/shop.test.yaml", Golden("domain.yaml"));
  auto d = LoadDomain("shop.test");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Aliases.size(), 4u);
  EXPECT_EQ(d->Aliases[0].Name, "shop2.test");
  EXPECT_TRUE(d->Aliases[0].MailEnabled());
  EXPECT_FALSE(d->Aliases[0].Redirect || d->Aliases[0].Zone);
  EXPECT_TRUE(d->Aliases[1].Redirect);
  EXPECT_FALSE(d->Aliases[2].MailEnabled());
  EXPECT_EQ(d->PHP, "83");
  EXPECT_EQ(d->PHPOverrides.at("display_errors"), "off");
  EXPECT_EQ(d->WAF.RemovedRules, (std::vector<int64_t>{942100, 949110}));
}

TEST(StateGolden, OmitRules) {
  Account a;
  a.Username = "bob";
  a.Type = "user";
  a.State = "active";
  auto y = yaml::ToYAML(a);
  ASSERT_TRUE(y);
  // The limits are written even when all are zero, and created_at even when empty. Unset fields
  // such as the SSH access or the suspension leave no key at all.
  EXPECT_EQ(*y,
            "username: bob\ntype: user\nstate: active\nlimits:\n    cpu_percent: 0\n    memory_mb: 0\n"
            "    tasks_max: 0\n    io_weight: 0\n    disk_mb: 0\n    inodes: 0\n    php_workers: 0\n"
            "created_at: \"\"\n");
  NodeState n;
  n.Agent.CAPort = 9443;  // a section with one key set is written; its always-written key too
  auto ny = yaml::ToYAML(n);
  ASSERT_TRUE(ny);
  EXPECT_EQ(*ny,
            "hostname: \"\"\nroles: []\nwebserver: \"\"\nipv4: \"\"\ndefault_php: \"\"\nacme_email: \"\"\n"
            "agent:\n    enabled: false\n    ca_port: 9443\n");
}

TEST(StateGolden, AliasForms) {
  Domain d;
  d.Name = "shop.test";
  d.Aliases.push_back({"shop2.test"});
  auto y = yaml::ToYAML(d);
  ASSERT_TRUE(y);
  // An alias that has just a name is written as a plain item. Once its mail setting is stored it
  // needs the mapping form, even for true, although an alias without the setting counts as a mail
  // domain too (see DerivedValues).
  EXPECT_NE(y->find("aliases:\n    - shop2.test\n"), std::string::npos) << *y;
  d.Aliases[0].SetMail(true);
  y = yaml::ToYAML(d);
  ASSERT_TRUE(y);
  EXPECT_NE(y->find("aliases:\n    - name: shop2.test\n      mail: true\n"), std::string::npos) << *y;

  // Any scalar item is a name, quoted or not; a list item fails the load.
  Domain r;
  ASSERT_TRUE(yaml::Unmarshal("aliases: [\"83\", 'x.test', plain.test]\n", r));
  ASSERT_EQ(r.Aliases.size(), 3u);
  EXPECT_EQ(r.Aliases[0].Name, "83");
  EXPECT_FALSE(yaml::Unmarshal("aliases:\n    - [a, b]\n", r));

  // JSON: always the object form; a string (blanks around it) or an object reads.
  EXPECT_EQ(base::ToJSON(std::vector<DomainAlias>{{"shop2.test"}}), R"([{"name":"shop2.test"}])");
  std::vector<DomainAlias> a, b;
  ASSERT_TRUE(base::UnmarshalJSON(R"([  "shop2.test"  ])", a));
  ASSERT_TRUE(base::UnmarshalJSON(R"([{"name":"shop2.test"}])", b));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].Name, b[0].Name);
  // Comparing Mail as well as Name shows that the string form and the object form leave the mail
  // setting in the same state.
  EXPECT_EQ(a[0].Mail, b[0].Mail);
}

TEST(StateStore, StrictReading) {
  // One case each for a repeated key, a quoted number for an integer field, a scalar where a list
  // belongs, and a list left open. The error is searched for as a part of the message, so the
  // texts may be shortened to what matters.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"hostname: a\nhostname: b\n", "yaml: unmarshal errors:\n  line 2: mapping key \"hostname\" already defined at line 1"},
      {"agent:\n    port: \"9443\"\n", "cannot unmarshal !!str"},
      {"roles: web\n", "cannot unmarshal"},
      {"hostname: [\n", "yaml: line"},
  };
  for (auto& c : cases) {
    NodeState n;
    auto r = yaml::Unmarshal(c.text, n);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
  NodeState n;
  // Accepted, in contrast: a hexadecimal integer (0x24c3 is 9216 + 195 = 9411), "yes" for a
  // boolean, and an unknown key, which is passed over.
  ASSERT_TRUE(yaml::Unmarshal("agent:\n    port: 0x24c3\n    enabled: yes\nunknown: {a: 1}\n", n));
  EXPECT_EQ(n.Agent.Port, 9411);
}

TEST(StateStore, EmptyAndUnknownNodeFiles) {
  testing::ScopedRoot root;
  auto missing = LoadNode();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "node not set up — run first: kelvctl setup --profile shared (kelvctl profile list names them), or kelvctl "
            "setup --roles web,db");
  // A missing node.yaml has its own message with the setup command and is not of the ErrNotFound
  // kind, so callers cannot detect it that way.
  EXPECT_FALSE(base::Is(missing.error(), ErrNotFound));
  // A file that exists but holds nothing known is no error: it loads as a blank record, and
  // IsSetUp tells it from a configured node.
  for (std::string text : {"", "# nothing\n", "future_key: 1\nother: [a]\n"}) {
    WriteFile(paths::Etc() + "/node.yaml", text);
    auto n = LoadNode();
    ASSERT_TRUE(n) << text;
    EXPECT_TRUE(n->Hostname.empty() && n->Roles.empty() && !n->IsSetUp()) << text;
  }
}

TEST(StateStore, SaveCreatesDirectoryAndFileModesAndLeavesNoTemporary) {
  testing::ScopedRoot root;
  ::umask(022);
  DNSZone z{"shop.test", "powerdns"};
  ASSERT_TRUE(z.Save());
  std::string dir = paths::Etc() + "/dns/zones";
  // The umask of 022 set above takes no bits from 0755, so these modes do not depend on the
  // environment the test starts in.
  EXPECT_EQ(Mode(dir), 0755);
  EXPECT_EQ(Mode(dir + "/shop.test.yaml"), 0600);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"shop.test.yaml"});
  // A failing rename (the target is a non-empty directory) leaves the target and no temporary.
  fs::create_directories(dir + "/bad.test.yaml/x");
  DNSZone bad{"bad.test", "powerdns"};
  EXPECT_FALSE(bad.Save());
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"bad.test.yaml", "shop.test.yaml"}));
}

TEST(StateStore, NotFoundKind) {
  testing::ScopedRoot root;
  auto a = LoadAccount("bob");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "account \"bob\" does not exist");
  EXPECT_TRUE(base::Is(a.error(), ErrNotFound));
  EXPECT_EQ(ErrNotFound.Message(), "not found");
  // The kind survives wrapping with %w, while an error that merely has the same text does not
  // match: Is compares identity, not messages.
  EXPECT_TRUE(base::Is(base::Errorf("load: %w", NotFound("cron job %s", "x")), ErrNotFound));
  EXPECT_FALSE(base::Is(base::New("not found"), ErrNotFound));
  // A read error that is not a missing file passes through unchanged.
  fs::create_directories(paths::Etc() + "/accounts/bob.yaml");
  a = LoadAccount("bob");
  ASSERT_FALSE(a);
  EXPECT_FALSE(base::Is(a.error(), ErrNotFound));
  EXPECT_NE(a.error().Message().find("is a directory"), std::string::npos) << a.error().Message();
  auto z = LoadDNSZone("x.test");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), "zone \"x.test\" has no provider binding");
  // Removing a zone that has no file succeeds, so a removal can be repeated.
  EXPECT_TRUE(RemoveDNSZone("x.test"));
}

// Names that would leave their directory never become paths.
TEST(StateStore, UnsafeNamesAreRefused) {
  testing::ScopedRoot root;
  // Real files are planted outside the record directories. "../x" joined to the accounts directory
  // would mean the x.yaml below, so a name that slipped through could find something to load
  // instead of failing for lack of a file.
  WriteFile(root.path() + "/home/alice/x.yaml", "username: alice\ntype: admin\n");
  WriteFile(paths::Etc() + "/x.yaml", "zone: x\n");
  // The last name is built with its length, 3; from the literal alone the string would end at the
  // NUL and be just "a".
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../../home/alice/x"),
                           std::string("a/b"), std::string("../x"), std::string("a\0b", 3)}) {
    auto a = LoadAccount(name);
    ASSERT_FALSE(a) << name;
    EXPECT_TRUE(base::Is(a.error(), ErrNotFound)) << name;
    EXPECT_FALSE(LoadDomain(name)) << name;
    EXPECT_FALSE(LoadDNSZone("../" + name)) << name;
    Account acc;
    acc.Username = name;
    EXPECT_FALSE(acc.Save()) << name;
    Domain d;
    d.Name = name;
    EXPECT_FALSE(d.Save()) << name;
    // A valid name without a file would succeed here, so the failure comes from the name itself.
    EXPECT_FALSE(RemoveDNSZone(name)) << name;
  }
  EXPECT_TRUE(fs::exists(paths::Etc() + "/x.yaml"));
  // Mixed case stays usable.
  Domain shop;
  shop.Name = "Shop.Test";
  ASSERT_TRUE(shop.Save());
  EXPECT_TRUE(LoadDomain("Shop.Test"));
}

TEST(StateStore, Listing) {
  testing::ScopedRoot root;
  auto none = ListAccounts();
  // A directory that does not exist yet lists as empty, not as an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::string dir = paths::Etc() + "/domains";
  WriteFile(dir + "/b.test.yaml", "name: b.test\n");
  WriteFile(dir + "/Shop.yaml", "name: shop\n");
  WriteFile(dir + "/a.test.yaml", "name: a.test\n");
  WriteFile(dir + "/notes.txt", "not a record");
  // This is the shape of a temporary file left by an interrupted save. It does not end in ".yaml",
  // so the listing passes over it.
  WriteFile(dir + "/.a.test.yaml.12345", "name: temporary\n");
  auto list = ListDomains();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (auto& d : *list) names.push_back(d.Name);
  // The order follows the names inside the records. By file name "Shop.yaml" would come first,
  // since capitals sort before small letters in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.test", "b.test", "shop"}));
  // Save derives the path from Name, not from the file the record came from: the record read from
  // Shop.yaml goes to shop.yaml, and the old file stays.
  ASSERT_TRUE(list->back().Save());
  EXPECT_TRUE(fs::exists(dir + "/shop.yaml"));
  EXPECT_TRUE(fs::exists(dir + "/Shop.yaml"));
  // One unreadable record fails the whole listing; no partial list comes back. The message starts
  // with the parser's own text, with no path in front.
  WriteFile(dir + "/b.test.yaml", "name: [b\n");
  auto broken = ListDomains();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("yaml: line", 0), 0u) << broken.error().Message();
}

TEST(StateNode, RolesAndSections) {
  NodeState n;
  n.Roles = {"web", "db"};
  EXPECT_TRUE(n.RolePlaceable("web"));
  EXPECT_FALSE(n.RolePlaceable("mail"));
  EXPECT_TRUE(n.UnplaceableRoles().empty());
  n.Placement["mail"] = RolePlacement{false};  // not a role of the node: no effect
  EXPECT_TRUE(n.UnplaceableRoles().empty());
  n.Placement.clear();
  n.SetRolePlaceable("db", false);
  auto y = yaml::ToYAML(n);
  ASSERT_TRUE(y);
  // Only a refusal is stored. Setting the role back to placeable removes its entry, and with the
  // last entry gone the whole section disappears from the file.
  EXPECT_NE(y->find("placement:\n    db:\n        placeable: false\n"), std::string::npos) << *y;
  EXPECT_EQ(n.UnplaceableRoles(), std::vector<std::string>{"db"});
  n.SetRolePlaceable("db", true);
  y = yaml::ToYAML(n);
  EXPECT_EQ(y->find("placement"), std::string::npos);

  NodeState blank;
  // A host name of blanks does not count as set up, but a CA host alone is enough.
  blank.Hostname = "   ";
  EXPECT_FALSE(blank.IsSetUp());
  blank.Agent.CAHost = "ca1";
  EXPECT_TRUE(blank.IsSetUp());

  AgentConfig agent;
  agent.CAPort = 8443;
  // The agent's port falls back to 9443 and does not follow CAPort. CAAddress needs a host: a port
  // alone gives an empty text, and a host with port 0 gets 9443.
  EXPECT_EQ(agent.AgentPort(), 9443);
  EXPECT_EQ(agent.CAAddress(), "");
  agent.CAHost = "ca1";
  agent.CAPort = 0;
  EXPECT_EQ(agent.CAAddress(), "ca1:9443");

  // A negative rate is handed back as it is, while an unset node rate becomes 2500.
  MailLimits limits{-1};
  EXPECT_EQ(limits.MailboxRate(), -1);
  EXPECT_EQ(limits.NodeRate(), 2500);
  // Zero in an override means not set: the mailbox rate keeps the base's 200, and the account rate
  // takes the override's 50.
  MailLimits over{0, 50};
  auto merged = MailLimits{200}.Merge(&over);
  EXPECT_EQ(merged.Mailbox, 200);
  EXPECT_EQ(merged.Account, 50);
  // A negative priority falls back to 10. The extra parentheses keep the comma inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ((MailGateway{"gw", -5}.MXPriority()), 10);
  ACMEConfig acme;
  acme.Fallback = "OFF";
  EXPECT_TRUE(acme.FallbackWanted());
  MailConfig mail;
  mail.Gateways = {{"gw1"}, {"gw2"}};
  // Conn returns a pointer into Gateways, so it is good only until that vector is changed. An
  // empty name gives null.
  EXPECT_EQ(mail.Conn("gw2"), &mail.Gateways[1]);
  EXPECT_EQ(mail.Conn(""), nullptr);
}

TEST(StateAccount, Access) {
  // With no stored ssh value the login shell decides, and with neither the account has no access.
  // A stored "sftp" or "off" wins over the shell.
  struct Case {
    std::string ssh, shell, want;
  } cases[] = {{"", "/bin/bash", "shell"}, {"sftp", "/bin/bash", "sftp"}, {"SHELL", "", "off"}, {"", "", "off"},
               {"off", "/bin/bash", "off"}};
  for (auto& c : cases) {
    Account a;
    a.SSH = c.ssh;
    a.Shell = c.shell;
    EXPECT_EQ(a.SSHAccess(), c.want) << c.ssh << "/" << c.shell;
    EXPECT_EQ(a.ShellAccess(), c.want == "shell");
    EXPECT_EQ(a.SessionAccess(), c.want != "off");
  }
  EXPECT_EQ(Account{}.SuspendReason(), "");
}

TEST(StateDomain, DerivedValues) {
  Domain d;
  d.Name = "shop.test";
  d.Account = "alice";
  d.PHP = "83";
  EXPECT_EQ(d.Docroot(), "/home/alice/domains/shop.test/public_html");
  // Each of these falls back to the default docroot: the home itself, a neighbour whose path
  // merely begins with the same letters, and a path outside. The check must therefore compare up
  // to a slash, not just the prefix "/home/alice".
  for (std::string bad : {"/home/alice", "/home/alicex/site", "/var/www"}) {
    d.DocrootPath = bad;
    EXPECT_EQ(d.Docroot(), "/home/alice/domains/shop.test/public_html") << bad;
  }
  d.DocrootPath = "/home/alice/sites/a";
  EXPECT_EQ(d.Docroot(), "/home/alice/sites/a");
  // Without PHP overrides the socket is named after the account and the series. A single override
  // gives the website its own pool, named after account and website.
  EXPECT_EQ(d.PHPSocket(), "/run/kelvra/php/alice-83.sock");
  d.PHPOverrides["memory_limit"] = "256M";
  EXPECT_EQ(d.PHPPoolName(), "alice.shop.test");
  EXPECT_EQ(d.PHPSocket(), "/run/kelvra/php/alice.shop.test-83.sock");

  Domain sub;
  sub.Name = "blog.shop.test";
  sub.Account = "alice";
  sub.Parent = "shop.test";
  // In this style the website lives in a folder named after its label inside the parent's default
  // public_html. The path comes from the parent's name alone; no parent record is looked up.
  sub.DocrootStyle = "da";
  EXPECT_EQ(sub.SubLabel(), "blog");
  EXPECT_EQ(sub.Docroot(), "/home/alice/domains/shop.test/public_html/blog");

  d.Wildcard = true;
  d.Aliases = {{"old.test", true}, {"shop2.test"}};
  // The alias with the second field set is left out of the server names but stays in the
  // certificate names and, further down, among the mail alias domains.
  EXPECT_EQ(d.ServerNames(), (std::vector<std::string>{"shop.test", "shop2.test", "*.shop.test"}));
  EXPECT_EQ(d.CertNames(), (std::vector<std::string>{"shop.test", "old.test", "shop2.test", "*.shop.test"}));
  // The lookup ignores case and a trailing dot, and returns a pointer into Aliases.
  EXPECT_EQ(d.Alias("Shop2.Test."), &d.Aliases[1]);
  d.Mail = "remote";
  EXPECT_TRUE(d.MailAliasDomains().empty());
  d.Mail = "local";
  EXPECT_EQ(d.MailAliasDomains().size(), 2u);
  // Mode values are matched in lower case: "ENFORCE" is not taken as enforce and gives "testing".
  d.MailSec.MTASTS = "ENFORCE";
  EXPECT_EQ(d.MTASTSMode(), "testing");
  d.PHPExtensions = {"ImageMagick"};
  EXPECT_TRUE(d.WantsExtension("imagemagick"));

  std::vector<Domain> all(2);
  all[0].Name = "shop.test";
  all[1].Name = "b.shop.test";
  // Both websites are ancestors of this name; the nearest one wins although it stands later in the
  // list. A website is not its own parent.
  EXPECT_EQ(ParentOf("a.b.shop.test", all), &all[1]);
  EXPECT_EQ(ParentOf("shop.test", all), nullptr);
}

TEST(StateDNS, DefaultsAndLists) {
  testing::ScopedRoot root;
  NodeState node;
  node.Hostname = "web1.host.test";
  auto d = LoadDNS(node);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Mode, "primary");
  EXPECT_EQ(d->SOAContact, "hostmaster.web1.host.test");
  EXPECT_EQ(d->TTL, 3600);
  EXPECT_EQ(d->Catalog, "web1.catalog.invalid");
  EXPECT_EQ(d->APIPort, kPDNSAPIPort);
  // Loading fills in defaults in memory and writes no file.
  EXPECT_FALSE(fs::exists(paths::Etc() + "/dns.yaml"));
  WriteFile(paths::Etc() + "/dns.yaml", "ttl: 300\n");
  d = LoadDNS(NodeState{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TTL, 300);
  // Without a host name the catalog's first label becomes "node", where web1.host.test gave
  // "web1".
  EXPECT_EQ(d->Catalog, "node.catalog.invalid");
  EXPECT_EQ(d->SOAContact, "hostmaster.");
  // The API port: the old default moves to the port only root binds, a port
  // of the administrator's own stays.
  for (auto [stored, loaded] : {std::pair<int64_t, int64_t>{8081, kPDNSAPIPort}, {8095, 8095}, {953, 953}}) {
    WriteFile(paths::Etc() + "/dns.yaml", base::Sprintf("api_port: %d\n", stored));
    d = LoadDNS(NodeState{});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->APIPort, loaded) << stored;
  }

  DNSState s;
  s.AddSecondary("ns2.host.test", {"192.0.2.2"}, true, true, "Key1", false);
  // The same host in another spelling replaces the entry, taking over the new spelling and
  // address, so there is no second one.
  s.AddSecondary("NS2.Host.Test", {"192.0.2.3"}, true, true, "Key1", false);
  ASSERT_EQ(s.Secondaries.size(), 1u);
  EXPECT_EQ(s.Secondaries[0].Host, "NS2.Host.Test");
  s.AddSecondary("ns3", {"192.0.2.4"}, false, false, "key1", true);
  s.AddSecondary("ns4", {"192.0.2.5"}, false, false, "", true);
  // Key names are folded to lower case, so "Key1" and "key1" count once; an empty key name is left
  // out.
  EXPECT_EQ(s.TSIGKeyNames(), std::vector<std::string>{"key1"});
  EXPECT_EQ(s.SecondaryIPs(), (std::vector<std::string>{"192.0.2.3", "192.0.2.4", "192.0.2.5"}));
  // The address of ns3 is missing because that entry has both a key and the last flag set. ns4 has
  // the flag without a key, the first entry a key without the flag, and both stay.
  EXPECT_EQ(s.AXFRAllowedIPs(), (std::vector<std::string>{"192.0.2.3", "192.0.2.5"}));
}

}  // namespace
}  // namespace kelvra::state

namespace kelvra::state {
namespace {

// Files written by hand: plain scalars read into texts as written.
TEST(StateStore, PlainScalarsIntoTexts) {
  Domain d;
  ASSERT_TRUE(yaml::Unmarshal("name: shop.test\nphp: 83\nmail: yes\ncreated_at: 2025-12-24T18:00:00+01:00\n"
                              "dns: ~\nssl: true\n",
                              d));
  // The field's type decides, not the look of the scalar: "yes" stays text here, while a boolean
  // field reads it as true. A null gives an empty text.
  EXPECT_EQ(d.PHP, "83");
  EXPECT_EQ(d.Mail, "yes");
  EXPECT_EQ(d.CreatedAt, "2025-12-24T18:00:00+01:00");
  EXPECT_EQ(d.DNS, "");
  EXPECT_TRUE(d.SSL);
}

}  // namespace
}  // namespace kelvra::state
