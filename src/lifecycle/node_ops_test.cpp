/*
 * Exercises set-up planning, role changes, placement, the web server switch and the node view
 * without installing anything. The fixture swaps the process-wide hook tables for recorders and
 * fakes, collects what the handlers log and warn, and puts the tables back afterwards. Handlers
 * are called directly, so their effects are read from three places: the returned view, node.yaml
 * on disk and the recorded calls. Tests that change the node need root and are skipped without it,
 * while the pure table tests run for any user.
 */
#include "lifecycle/node_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/node_hooks.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {
namespace {

// "code field: message" of a failure, or the plain message.
std::string describe(const base::Error& err) {
  // No error reads as an empty string, so a table row with an empty want expects success.
  if (!err) return "";
  // Errors that are not an opreg::Failure, such as the root check's, have no code or field and
  // fall through to the bare message.
  if (auto* f = base::As<opreg::Failure>(err)) return f->Code + " " + f->Field + ": " + f->Message;
  return err.Message();
}

// The hooks of the subsystems built on this one, as recorders; the table is
// put back after each test.
class NodeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both accessors hand out the live tables, so the copies must be taken before a test assigns
    // any hook.
    savedNode = nodeHooks();
    savedSetup = setupHooks();
    // The node-wide reconcile with every slot a step that does nothing (other
    // suites of this binary fill them with recorders).
    for (size_t i = 0; i <= static_cast<size_t>(Step::Dropins); i++) SetStep(static_cast<Step>(i), nullptr);
    SetHostnameCertStep(nullptr);
    // Has to follow the clearing above; the other way round, the loop would empty the slots just
    // filled.
    testing::FillReconcileSteps();
    // Replaces the series catalogue, whose answer depends on the current day. Here 10.3 is refused
    // and any other series comes back unchanged.
    setupHooks().requireInstallableSeries = [](std::string_view series) -> base::Result<std::string> {
      if (series == "10.3") return base::Fail(opreg::Fail("invalid_parameter", "db_series", "MariaDB 10.3 has ended"));
      return std::string(series);
    };
    // Capturing this is fine here: ctx is a member of the fixture and goes away with it.
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override {
    nodeHooks() = savedNode;
    setupHooks() = savedSetup;
  }
  void writeNode(const std::string& yaml) { testing::WriteFile(paths::Etc() + "/node.yaml", yaml); }
  std::string nodeYAML() { return testing::ReadFile(paths::Etc() + "/node.yaml"); }
  // An empty mail leaves the key out of the file. The tests use "local" for a domain whose mail is
  // delivered on this node.
  void writeDomain(const std::string& name, const std::string& mail) {
    testing::WriteFile(paths::Etc() + "/domains/" + name + ".yaml",
                       "name: " + name + "\naccount: u1\n" + (mail.empty() ? "" : "mail: " + mail + "\n"));
  }

  // Declared first, so it is set up before the other members of this fixture and torn down after
  // them.
  testing::ScopedRoot root;
  NodeHooks savedNode;
  SetupHooks savedSetup;
  opreg::Ctx ctx;
  // Kept apart because tests compare whole lists: a line sent to the wrong channel fails them.
  std::vector<std::string> logs, warnings;
};

// As an unprivileged user for the span of the object, when the test runs as
// root: the refusals must come before the root check.
struct AsNobody {
  // The && stops at the first failure, so dropped is true only when the process was root and the
  // switch worked. Just the effective user changes; the real one stays root, which is what lets
  // the destructor switch back.
  bool dropped = ::geteuid() == 0 && ::seteuid(65534) == 0;
  // Running in a destructor, this restores root also when an ASSERT leaves the test early; later
  // tests would otherwise run unprivileged.
  ~AsNobody() {
    if (dropped) (void)::seteuid(0);
  }
};

TEST_F(NodeOps, PlanSetupRefusesInOrderBeforeTheRootCheck) {
  // Static so that the lambda can count without capturing anything. It is reset on the next line
  // because a static keeps its value when the test is repeated in one process.
  static int profileLoads;
  profileLoads = 0;
  nodeHooks().loadProfileFor = [](const std::string&) -> base::Result<SetupProfile> {
    profileLoads++;
    return base::Fail(opreg::Fail("not_found", "profile", "no such profile"));
  };
  // Some rows are wrong in more than one way, and the expected message shows which check comes
  // first. Roles "web" with series 10.3 names both an ended series and a series without the db
  // role, and the ended series is reported.
  struct Case {
    std::string name;
    NodeSetupParams p;
    std::string want;
  } cases[] = {
      {"profile and roles", {.Profile = "shared", .Roles = "web"},
       "invalid_parameter profile: --profile and --roles both say what this machine is. Pick one: a profile carries "
       "the roles *and* the tools, drop-ins and ceilings that go with them (kelvctl profile show shared)"},
      {"the profile's own failure", {.Profile = "nope"}, "not_found profile: no such profile"},
      {"neither", {},
       "parameter_required roles: say what this machine is: `kelvctl setup --profile shared` (kelvctl profile list "
       "names them) or `kelvctl setup --roles web,db`"},
      {"only empty items", {.Roles = " , ,"}, "parameter_required roles: name at least one role, e.g. --roles web,db"},
      {"unknown role", {.Roles = "web,cache"},
       "invalid_parameter roles: unknown role \"cache\" (valid: web, db, mail, dns, backup, ftp)"},
      {"secondary without an address", {.Roles = "dns", .DNSMode = "secondary", .DNSPrimaryHost = "ns1.example"},
       "parameter_required dns_primary: --primary-host/--primary-catalog name a primary without an address; add "
       "--primary <ip>[,<ip>]"},
      {"series check before the roles check", {.Roles = "web", .DBSeries = "10.3"},
       "invalid_parameter db_series: MariaDB 10.3 has ended"},
      {"series without the db role", {.Roles = "web,mail", .DBSeries = "11.4"},
       "invalid_parameter db_series: --db-series names the MariaDB series the db role serves, and this machine is "
       "not being given the db role (roles: mail, web)"},
  };
  // Lives until the end of the test, so the check after the loop runs unprivileged too.
  AsNobody nobody;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanSetup(c.p);
    ASSERT_FALSE(plan);
    EXPECT_EQ(describe(plan.error()), c.want);
  }
  EXPECT_EQ(profileLoads, 1);  // only the case without roles loaded it
  // These parameters pass the checks in the table, so the root check is the one left to refuse
  // them. Without a real drop of privileges there is nothing to show here.
  if (nobody.dropped) {
    auto plan = PlanSetup({.Roles = "db,web", .DBSeries = "11.4"});
    ASSERT_FALSE(plan);
    EXPECT_EQ(describe(plan.error()), "this command requires root");
  }
}

TEST_F(NodeOps, PlanSetupChoosesTheNodeRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "the plan needs root";
  // No record: a fresh one, roles distinct and sorted.
  auto plan = PlanSetup({.Roles = "web,mail,,web ,db", .Webserver = "nginx", .ACMEEmail = "ops@example.org"});
  ASSERT_TRUE(plan) << plan.error().Message();
  // The input "web,mail,,web ,db" splits into five items: the blank one is dropped, "web " is
  // trimmed and merges with the first "web", and sorting gives db, mail, web.
  EXPECT_EQ(plan->Roles, (std::vector<std::string>{"db", "mail", "web"}));
  EXPECT_EQ(plan->Node.Webserver, "nginx");
  EXPECT_EQ(plan->Node.DefaultPHP, "85");
  EXPECT_EQ(plan->Node.Isolation, "basic");
  EXPECT_EQ(plan->Node.ACMEEmail, "ops@example.org");
  // plan->Roles is what was asked for, while Node.Roles is what the record already lists. Planning
  // does not merge them, which lets InstallRoles tell new roles from present ones.
  EXPECT_TRUE(plan->Node.Roles.empty());
  EXPECT_FALSE(plan->LiteSpeed);

  // A stored record with a host name: kept, only its web server replaced.
  writeNode("hostname: n1.example\nroles: [db]\nwebserver: nginx_apache\nipv4: 192.0.2.10\nipv6: 2001:db8::10\n"
            "acme_email: old@example.org\nisolation: full\n");
  // The host name in the record decides: the stored addresses, isolation and certificate address
  // win over fresh values, and the new ACMEEmail is ignored. Only the web server follows the
  // parameters.
  plan = PlanSetup({.Roles = "web", .Webserver = "apache", .ACMEEmail = "new@example.org"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Node.Hostname, "n1.example");
  EXPECT_EQ(plan->Node.IPv4, "192.0.2.10");
  EXPECT_EQ(plan->Node.IPv6, "2001:db8::10");
  EXPECT_EQ(plan->Node.ACMEEmail, "old@example.org");
  EXPECT_EQ(plan->Node.Isolation, "full");
  // The requested web role is not in the record yet; it still lists the stored db role alone.
  EXPECT_EQ(plan->Node.Roles, std::vector<std::string>{"db"});
  EXPECT_EQ(plan->Node.Webserver, "apache");

  // A stored record without a host name: a fresh record that keeps the update
  // settings and where WP-CLI comes from, and nothing else of WordPress's.
  writeNode("hostname: \"\"\nipv4: 192.0.2.10\nupdates:\n    channel: beta\nwordpress:\n  object_cache: redis\n"
            "  wp_cli_url: file:///srv/wp-cli.phar\n  wp_cli_sha512: ab12\n  wp_cli_sha256: cd34\n");
  plan = PlanSetup({.Roles = "web", .Webserver = "litespeed", .LSEdition = "lsws"});
  ASSERT_TRUE(plan) << plan.error().Message();
  // With an empty host name the stored address is not carried over. The test can only say what the
  // address is not, since a fresh value depends on the machine.
  EXPECT_NE(plan->Node.IPv4, "192.0.2.10");
  EXPECT_EQ(plan->Node.Updates.Channel, "beta");
  // Joined into one string so that one comparison covers both sides: the three WP-CLI values are
  // kept, and the empty brackets show that the stored "redis" was dropped.
  EXPECT_EQ(plan->Node.WordPress.WPCLIURL + " " + plan->Node.WordPress.WPCLISHA512 + " " +
                plan->Node.WordPress.WPCLISHA256 + " [" + plan->Node.WordPress.ObjectCache + "]",
            "file:///srv/wp-cli.phar ab12 cd34 []");
  EXPECT_TRUE(plan->LiteSpeed);
  EXPECT_EQ(plan->Node.LiteSpeed.Edition, "lsws");
  // LSCache starts on for a litespeed set-up without a profile. The next test shows a profile
  // turning it off.
  EXPECT_TRUE(plan->Node.LiteSpeed.LSCache);

  // A stored record that does not parse is refused, never replaced.
  const std::string broken = "hostname: n1.example\nroles: [db\n";
  // The list is never closed, so the YAML does not parse although the host name line alone would
  // read well.
  writeNode(broken);
  plan = PlanSetup({.Roles = "web", .Webserver = "nginx"});
  ASSERT_FALSE(plan);
  // The loader's own message must come through unchanged, so that the user sees what is wrong with
  // the file.
  EXPECT_EQ(plan.error().Message(), state::LoadNode().error().Message());
  EXPECT_EQ(nodeYAML(), broken);
}

TEST_F(NodeOps, PlanSetupTakesRolesWebServerAndLSCacheFromAProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the plan needs root";
  // The roles are deliberately out of order here; the plan must hand them back sorted, as it does
  // for --roles.
  nodeHooks().loadProfileFor = [](const std::string& name) -> base::Result<SetupProfile> {
    return SetupProfile{.Name = name, .Roles = {"web", "db"}, .Webserver = "litespeed", .LSCache = false};
  };
  // The profile's litespeed wins over the web server parameter, which asks for nginx_apache. The
  // edition parameter does not conflict with the profile and is accepted beside it.
  auto plan = PlanSetup({.Profile = "wordpress", .Webserver = "nginx_apache", .LSEdition = "ols"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Roles, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(plan->Node.Webserver, "litespeed");
  EXPECT_TRUE(plan->LiteSpeed);
  EXPECT_FALSE(plan->Node.LiteSpeed.LSCache);
  // An ASSERT, because the next line dereferences the profile.
  ASSERT_TRUE(plan->profile);
  EXPECT_EQ(plan->profile->Name, "wordpress");
}

TEST_F(NodeOps, InstallRolesSkipsListedRolesOnlyWhenAsked) {
  static std::vector<std::string> installed;
  installed.clear();
  setupHooks().installRoleFTP = [](opreg::Ctx&, const state::NodeState&) {
    installed.push_back("ftp");
    return base::Error();
  };
  // ftp stands both in the record and in the request, which makes it a role to skip.
  SetupPlan plan{.Node = {.Hostname = "n1.example", .Roles = {"ftp"}}, .Roles = {"ftp"}};
  // An error converts to true, so ASSERT_FALSE means success. The installer is not called with
  // either value of the flag; here the flag changes only the wording of the log line.
  ASSERT_FALSE(plan.InstallRoles(ctx, true));
  EXPECT_EQ(logs, std::vector<std::string>{"role ftp is already installed and configured; leaving it as it is"});
  logs.clear();
  ASSERT_FALSE(plan.InstallRoles(ctx, false));
  EXPECT_EQ(logs, std::vector<std::string>{"role ftp is already installed"});
  EXPECT_TRUE(installed.empty());
}

TEST(PrimariesFor, Table) {
  struct Case {
    std::string mode, ips, host, catalog;
    std::string wantHost, wantIPs, wantCatalog, wantErr;
    size_t count;
  } cases[] = {
      {"primary", "192.0.2.1", "ns1.example", "cat.example.", "", "", "", "", 0},
      {"secondary", " 192.0.2.1 , ,2001:db8::1", "", "cat.example.", "192.0.2.1", "192.0.2.1,2001:db8::1",
       "cat.example", "", 1},
      {"secondary", "192.0.2.1", "ns1.example", "cat.example", "ns1.example", "192.0.2.1", "cat.example", "", 1},
      {"secondary", "", "", "", "", "", "", "", 0},
      {"secondary", " , ", "", "cat.example", "", "", "", "parameter_required dns_primary", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " [" + c.ips + "] " + c.host + " " + c.catalog);
    auto got = primariesFor(c.mode, c.ips, c.host, c.catalog);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(describe(got.error()).starts_with(c.wantErr)) << describe(got.error());
      continue;
    }
    ASSERT_TRUE(got);
    // Has to stop the test on a mismatch: front() on an empty list below would be undefined.
    ASSERT_EQ(got->size(), c.count);
    if (!c.count) continue;
    EXPECT_EQ(got->front().Host, c.wantHost);
    EXPECT_EQ(textfmt::Join(got->front().IPs, ","), c.wantIPs);
    EXPECT_EQ(got->front().Catalog, c.wantCatalog);
  }
}

TEST(ApplyLiteSpeedParams, Table) {
  const std::string refused =
      "invalid_parameter edition: --edition, --litespeed-version and --lscache only apply to the litespeed provider";
  // before is the stored configuration and the want fields are what must be in the record
  // afterwards. "all three given" starts from ols with LSCache on and ends at lsws, 6.3.1 and off.
  // With nginx and no parameters nothing is touched: LSCache stays on and the edition stays empty
  // instead of becoming ols.
  struct Case {
    std::string name;
    state::LiteSpeedConfig before;
    std::string provider, edition, version, lscache;
    std::string wantErr, wantEdition, wantVersion;
    bool wantLSCache;
  } cases[] = {
      {"a first edition", {}, "litespeed", "", "", "", "", "ols", "", false},
      {"the stored edition stays", {.Edition = "lsws", .Version = "6.3"}, "litespeed", "", "", "", "", "lsws", "6.3",
       false},
      {"all three given", {.Edition = "ols", .LSCache = true}, "litespeed", "lsws", "6.3.1", "off", "", "lsws",
       "6.3.1", false},
      {"lscache on", {}, "litespeed", "", "", "on", "", "ols", "", true},
      {"nothing for nginx", {.LSCache = true}, "nginx", "", "", "", "", "", "", true},
      {"lscache for nginx", {}, "nginx", "", "", "on", refused, "", "", false},
      {"edition for apache", {}, "apache", "ols", "", "", refused, "", "", false},
      {"version for nginx_apache", {}, "nginx_apache", "", "6.3", "", refused, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so no row sees the changes of the one before.
    state::NodeState node{.LiteSpeed = c.before};
    EXPECT_EQ(describe(applyLiteSpeedParams(node, c.provider, c.edition, c.version, c.lscache)), c.wantErr);
    // Refused rows say nothing about the record, so their empty want fields must not be compared.
    if (!c.wantErr.empty()) continue;
    EXPECT_EQ(node.LiteSpeed.Edition, c.wantEdition);
    EXPECT_EQ(node.LiteSpeed.Version, c.wantVersion);
    EXPECT_EQ(node.LiteSpeed.LSCache, c.wantLSCache);
  }
}

TEST_F(NodeOps, RoleIsUnusedNamesTheFirstThingThatHoldsTheRole) {
  state::NodeState node;
  // Nothing on the node yet, and database and zone listings that fail.
  nodeHooks().customerDatabases = []() -> base::Result<std::vector<std::string>> {
    return base::Fail(base::New("the database server cannot be queried"));
  };
  nodeHooks().servedZones = []() -> base::Result<int64_t> { return base::Fail(base::New("connection refused")); };
  // A database or zone listing that fails does not hold the db or dns role, so all six roles count
  // as unused here.
  for (const char* role : {"web", "mail", "db", "dns", "backup", "ftp"}) EXPECT_FALSE(roleIsUnused(node, role)) << role;

  // Written out of name order on purpose. The web role must name a.example, the first by name;
  // a.example has no mail, so the mail role names b.example.
  writeDomain("b.example", "local");
  writeDomain("a.example", "");
  writeDomain("c.example", "local");
  nodeHooks().customerDatabases = []() -> base::Result<std::vector<std::string>> {
    // Unsorted as well: the answer names u1_blog although u2_shop comes first in the list.
    return std::vector<std::string>{"u2_shop", "u1_blog"};
  };
  // The hook gives a count and no names, so the refusal can only say how many zones there are.
  nodeHooks().servedZones = []() -> base::Result<int64_t> { return 3; };
  struct Case {
    std::string role, want;
  } cases[] = {
      {"web", "role_in_use role: the web role still serves a.example — remove the domains first"},
      {"mail", "role_in_use role: b.example still delivers mail here — kelvctl mail disable b.example"},
      {"db", "role_in_use role: the db role still holds u1_blog — remove the databases first"},
      {"dns", "role_in_use role: the dns role still serves 3 zone(s) — remove them first"},
      {"backup", ""},
      {"ftp", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(roleIsUnused(node, c.role)), c.want) << c.role;

  // A domain list that cannot be read is the web and mail roles' answer.
  testing::WriteFile(paths::Etc() + "/domains/d.example.yaml", "name: [\n");
  // Unlike a failed database or zone listing, an unreadable domain file blocks the removal: one
  // broken file is enough to refuse both roles. EXPECT_TRUE here means that an error came back.
  EXPECT_TRUE(roleIsUnused(node, "web"));
  EXPECT_TRUE(roleIsUnused(node, "mail"));
}

TEST(NodeViewText, Table) {
  // The whole text is compared, so spacing and line order count too. The second row marks dns and
  // db as not placeable and web as placeable, and only the first two are listed as internal. The
  // third has an engine but no series, so the database line is just "mysql". A record without an
  // agent port shows 9443.
  struct Case {
    std::string name;
    state::NodeState node;
    std::string want;
  } cases[] = {
      {"bare, not joined",
       {.Hostname = "n1.example", .Webserver = "nginx", .IPv4 = "192.0.2.10", .DefaultPHP = "85"},
       "hostname   n1.example\nroles      (none)\nwebserver  nginx\nipv4       192.0.2.10\nipv6       -\n"
       "php        85 (default), fpm SAPI\nagent      port 9443, panel (not joined)"},
      {"db with internal roles and a panel",
       {.Hostname = "n2.example",
        .Roles = {"web", "db", "dns"},
        .Placement = {{"dns", {.Placeable = false}}, {"db", {.Placeable = false}}, {"web", {.Placeable = true}}},
        .Webserver = "nginx_apache",
        .IPv6 = "2001:db8::2",
        .DefaultPHP = "84",
        .Agent = {.Port = 9444, .PanelIPs = {"198.51.100.1", "198.51.100.2"}},
        .Database = {.Series = "11.4"}},
       "hostname   n2.example\nroles      web, db, dns\ninternal   db, dns (never offered to customers)\n"
       "webserver  nginx_apache\nipv4       -\nipv6       2001:db8::2\nphp        84 (default), fpm SAPI\n"
       "database   mariadb 11.4\nagent      port 9444, panel 198.51.100.1, 198.51.100.2"},
      {"MySQL and LiteSpeed Enterprise",
       {.Hostname = "n3.example",
        .Roles = {"db", "web"},
        .Webserver = "litespeed",
        .LiteSpeed = {.Edition = "lsws"},
        .DefaultPHP = "85",
        .Database = {.Engine = "mysql"}},
       "hostname   n3.example\nroles      db, web\nwebserver  litespeed (LiteSpeed Enterprise)\nipv4       -\n"
       "ipv6       -\nphp        85 (default), lsphp SAPI\ndatabase   mysql\nagent      port 9443, panel (not joined)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nodeViewOf(c.node).Text(), c.want);
  }
}

TEST_F(NodeOps, TheViewCarriesTheProfileDriftAndAlwaysItsInternalRoles) {
  // The two entries differ in kind and direction; the text gives just their number, while the JSON
  // carries them whole.
  nodeHooks().nodeProfileDrift = [](const state::NodeState&) {
    return std::vector<state::ProfileDrift>{{.Kind = "tool", .Item = "wp-cli", .Direction = "missing", .Detail = "d"},
                                            {.Kind = "role", .Item = "ftp", .Direction = "added", .Detail = "e"}};
  };
  state::NodeState node{.Hostname = "n1.example", .Roles = {"web"}, .Webserver = "litespeed", .Profile = "shared"};
  NodeView v = nodeViewOf(node);
  // The record has no edition set, and litespeed without one is shown as OpenLiteSpeed.
  EXPECT_EQ(v.WebserverEdition, "OpenLiteSpeed");
  EXPECT_NE(v.Text().find("\nprofile    shared, 2 difference(s) — kelvctl profile status\n"), std::string::npos)
      << v.Text();
  const std::string json = base::ToJSON(v);
  // Readers of the JSON can rely on the key: no internal roles is an empty list, not null and not
  // a missing field.
  EXPECT_NE(json.find(R"("unplaceable_roles":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("profile_drift":[{"kind":"tool","item":"wp-cli","direction":"missing","detail":"d"})"),
            std::string::npos)
      << json;
  // This node has no db role, so the engine is empty and omitempty leaves it out.
  EXPECT_EQ(json.find("db_engine"), std::string::npos) << json;

  // The hook would still report two differences; without a profile in the record the view must not
  // show them.
  node.Profile.clear();
  v = nodeViewOf(node);
  EXPECT_TRUE(v.ProfileDrift.empty());
  EXPECT_EQ(v.Text().find("profile"), std::string::npos);
}

TEST_F(NodeOps, PlacementRefusesMailAndWritesNothingWhenUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "placement needs root";
  writeNode("hostname: n1.example\nroles: [mail, web]\n");
  // The handler is called directly, so these refusals are its own and not those of the enum tags.
  // Each call has one thing wrong: a role that cannot be internal, a role the node lacks, and a
  // value other than on or off.
  EXPECT_EQ(describe(nodeRolePlacement(ctx, {.Role = "mail", .Placeable = "off"}).error()),
            "invalid_parameter role: the mail role is what a mail server is for; it cannot be internal");
  EXPECT_EQ(describe(nodeRolePlacement(ctx, {.Role = "db", .Placeable = "off"}).error()),
            "not_found role: this node does not have the db role");
  EXPECT_EQ(describe(nodeRolePlacement(ctx, {.Role = "web", .Placeable = "maybe"}).error()),
            "invalid_parameter placeable: placeable is on or off");

  const std::string before = nodeYAML();
  // Equal contents would not prove that nothing was written. A save that replaces the file gives
  // it a new inode, so the inode is compared as well.
  struct stat st1{}, st2{};
  ::stat((paths::Etc() + "/node.yaml").c_str(), &st1);
  // The record has no placement entry for web, and a role without one counts as placeable, so "on"
  // changes nothing.
  auto v = nodeRolePlacement(ctx, {.Role = "web", .Placeable = "on"});
  ASSERT_TRUE(v);
  ::stat((paths::Etc() + "/node.yaml").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(nodeYAML(), before);
  EXPECT_EQ(logs.back(), "the web role is already placeable");

  ASSERT_TRUE(nodeRolePlacement(ctx, {.Role = "web", .Placeable = "off"}));
  EXPECT_EQ(logs.back(), "the web role is now internal (not placeable) — the panel reads it on its next refresh of this node");
  // Loaded again from disk, to show that the mark was saved and is not just in the returned view.
  EXPECT_EQ(state::LoadNode()->UnplaceableRoles(), std::vector<std::string>{"web"});
  ASSERT_TRUE(nodeRolePlacement(ctx, {.Role = "web", .Placeable = "off"}));
  EXPECT_EQ(logs.back(), "the web role is already internal (not placeable)");
  auto back = nodeRolePlacement(ctx, {.Role = "web", .Placeable = "on"});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->UnplaceableRoles.empty());
  // Placeable is the default, so marking the role back removes its entry, and the then empty
  // placement key goes too.
  EXPECT_EQ(nodeYAML().find("placement"), std::string::npos) << nodeYAML();
}

// The web server switch with recorders for the package install, the serving
// check and the clean-up; the node-wide reconcile runs with no step filled.
class WebserverSwitch : public NodeOps {
 protected:
  void SetUp() override {
    // Must come first: it saves the hook tables. Were the recorders installed before it, TearDown
    // would put them back in place of the originals.
    NodeOps::SetUp();
    // Static members outlive a single test, so what the previous one left has to be cleared.
    calls.clear();
    serving = base::Error();
    setupHooks().ensureWebserverPackages = [](opreg::Ctx&, const state::NodeState& n, const std::string& provider) {
      // The edition is recorded to show that the LiteSpeed parameters are already in the record
      // handed to the installer: "install litespeed (ols)" for a switch that named no edition.
      calls.push_back("install " + provider + " (" + n.LiteSpeed.Edition + ")");
      return provider == "apache" && failInstall ? base::New("E: Unable to locate package apache2") : base::Error();
    };
    nodeHooks().webserverServing = [](const state::NodeState& n) {
      calls.push_back("serving " + n.Webserver);
      // Read at the time of the call, so a test can change the answer between two switches.
      return serving;
    };
    nodeHooks().cleanupWebserverProvider = [](opreg::Ctx&, const state::NodeState& n, bool keep) {
      calls.push_back("cleanup " + n.Webserver + (keep ? " keep" : ""));
      return base::Error();
    };
    writeNode("hostname: n1.example\nroles: [web]\nwebserver: nginx\n");
  }
  // Static so that the hook lambdas reach them without a capture.
  static inline std::vector<std::string> calls;
  static inline base::Error serving;
  static inline bool failInstall = false;
};

TEST_F(WebserverSwitch, CleansUpOnlyOnceTheNewProviderServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the switch needs root";
  // An error here means "not serving", and its message is quoted inside the warning.
  serving = base::New("apache2.service is not active");
  auto v = nodeWebserver(ctx, {.Provider = "nginx_apache"});
  ASSERT_TRUE(v) << v.error().Message();
  // No cleanup entry: the previous provider must stay until the new one answers.
  EXPECT_EQ(calls, (std::vector<std::string>{"install nginx_apache ()", "serving nginx_apache"}));
  EXPECT_EQ(logs.back(), "webserver provider is now nginx+apache");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "the new provider is not serving yet (apache2.service is not active) — the previous provider's packages "
            "and configuration were left in place; re-run this command once it does");
  // The record keeps the new provider although it does not serve yet, so running the command again
  // carries on from there.
  EXPECT_EQ(state::LoadNode()->Webserver, "nginx_apache");

  calls.clear();
  serving = base::Error();
  v = nodeWebserver(ctx, {.Provider = "litespeed", .KeepPackages = true});
  ASSERT_TRUE(v) << v.error().Message();
  // Keeping the packages does not skip the clean-up; the hook still runs and is told to keep them.
  EXPECT_EQ(calls, (std::vector<std::string>{"install litespeed (ols)", "serving litespeed", "cleanup litespeed keep"}));
  EXPECT_EQ(logs.back(), "webserver provider is now litespeed (OpenLiteSpeed); PHP now resolves to the lsphp SAPI");
  EXPECT_EQ(v->PHPSAPI, "lsphp");
  // The default edition is written out, so later runs find it stored and do not have to choose it
  // again.
  EXPECT_NE(nodeYAML().find("edition: ols"), std::string::npos) << nodeYAML();
}

TEST_F(WebserverSwitch, AFailedInstallOrARefusedParameterSwitchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the switch needs root";
  const std::string before = nodeYAML();
  failInstall = true;
  auto v = nodeWebserver(ctx, {.Provider = "apache"});
  // Reset before the first ASSERT: the flag is static, and a test that left early would make later
  // apache installs fail as well.
  failInstall = false;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "E: Unable to locate package apache2");
  // Only the code and field are compared, which are the first 26 characters: 17 for the code, a
  // space, and 8 for "edition:".
  EXPECT_EQ(describe(nodeWebserver(ctx, {.Provider = "nginx", .LSCache = "on"}).error()).substr(0, 26),
            "invalid_parameter edition:");
  EXPECT_EQ(nodeYAML(), before);
  // One entry for two calls: the refused LSCache parameter stopped the second switch before the
  // installer was reached.
  EXPECT_EQ(calls, std::vector<std::string>{"install apache ()"});
}

TEST_F(NodeOps, RoleAddOfBackupWarnsWhileTheRepositoryCannotBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "role add needs root";
  static int firewallRuns;
  firewallRuns = 0;
  nodeHooks().applyFirewall = [](opreg::Ctx&, const state::NodeState&) {
    firewallRuns++;
    return base::Error();
  };
  // The installer gets the record by reference and stores the target in it. The repository check
  // that follows reads it from there, so the fake has to do the same.
  setupHooks().installRoleBackup = [](opreg::Ctx&, state::NodeState& n, const roleOptions& o) {
    n.Backup.Target = o.BackupTarget;
    n.Backup.Endpoint = o.BackupEndpoint;
    n.Backup.Repo = o.BackupRepo;
    return base::Error();
  };
  writeNode("hostname: n1.example\nroles: [web]\n");
  auto v = nodeRoleAdd(ctx, {.Role = "backup", .Target = "sftp", .Endpoint = "bk@backup.example", .Repo = "/srv/n1"});
  ASSERT_TRUE(v) << v.error().Message();
  // A new role goes to the end of the list; role add does not sort as set-up planning does.
  EXPECT_EQ(v->Roles, (std::vector<std::string>{"web", "backup"}));
  EXPECT_EQ(firewallRuns, 1);
  // ensureRepo has not been replaced yet, so the repository cannot be made. The role is still
  // added, and the second warning tells the user how to finish.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: the repository is not reachable yet (the backup subsystem is not built yet)",
                          "once the target accepts this node, run: kelvctl backup init"}));

  warnings.clear();
  // True only for the path given to role add, so the "repository ready" line also proves that the
  // stored configuration reached this hook.
  nodeHooks().ensureRepo = [](opreg::Ctx&, const state::BackupConfig& b) -> base::Result<bool> {
    return b.Repo == "/srv/n1";
  };
  // The node has the role by now. Adding it again repeats the repository check, which is how an
  // earlier warning gets resolved.
  ASSERT_TRUE(nodeRoleAdd(ctx, {.Role = "backup", .Target = "sftp", .Endpoint = "bk@backup.example", .Repo = "/srv/n1"}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(logs.back(), "repository ready — first backup: kelvctl backup node");
  // The firewall is applied on the repeated add too, although the list of roles did not change.
  EXPECT_EQ(firewallRuns, 2);
}

TEST_F(NodeOps, RoleRemoveRefusesWhileInUseAndLeavesThePackages) {
  if (::geteuid() != 0) GTEST_SKIP() << "role remove needs root";
  nodeHooks().applyFirewall = [](opreg::Ctx&, const state::NodeState&) { return base::Error(); };
  // The placement mark on backup is there for the last check of this test.
  writeNode("hostname: n1.example\nroles: [web, backup]\nplacement:\n    backup:\n        placeable: false\n");
  writeDomain("a.example", "");
  EXPECT_EQ(describe(nodeRoleRemove(ctx, {.Role = "web"}).error()),
            "role_in_use role: the web role still serves a.example — remove the domains first");
  EXPECT_EQ(describe(nodeRoleRemove(ctx, {.Role = "dns"}).error()), "not_found role: this node does not have the dns role");
  auto v = nodeRoleRemove(ctx, {.Role = "backup"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Roles, std::vector<std::string>{"web"});
  // The whole log is compared, so it also shows that the two refused removals before it logged
  // nothing.
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "role backup removed — its packages stay installed; remove them with apt if you want the space",
                      "the timers are gone; the repository and its snapshots are untouched, and "
                      "/etc/kelvra/secrets/backup.env still holds the password"}));
  // The mark leaves with its role; if it stayed, a backup role added later would start out
  // internal.
  EXPECT_EQ(nodeYAML().find("placement"), std::string::npos) << nodeYAML();
}

}  // namespace
}  // namespace kelvra::lifecycle
