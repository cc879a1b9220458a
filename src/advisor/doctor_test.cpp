#include "advisor/doctor.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

// A row named after its slot, passing, with what it was given as detail.
NodeCheck row(std::string name, std::string detail = "") {
  return NodeCheck{.Name = std::move(name), .OK = true, .Detail = std::move(detail)};
}

// Every slot filled with a producer whose row is named by the table of the
// doctor's rows; `fail` names the rows that fail.
struct Producers {
  // Static because slots are plain function pointers: a producer cannot capture anything, so a
  // test steers it through shared state.
  static inline std::vector<std::string> fail;
  static inline bool dbUpgradeShown = true;
  static NodeCheck named(std::string name) {
    NodeCheck r = row(name);
    // Matches the whole name, and a name no producer uses fails nothing.
    for (const std::string& f : fail)
      if (f == name) r.OK = false;
    return r;
  }
  // Each name instantiates its own function with the NodeRow signature, which gives a slot its row
  // name without a capture.
  template <const char* Name>
  static NodeCheck slot(const state::NodeState&) {
    return named(Name);
  }
};
// Named arrays, since a string literal itself cannot be a template argument.
constexpr char kMaintenance[] = "maintenance", kPending[] = "pending updates", kUpdates[] = "updates",
               kBackup[] = "backup", kRestore[] = "restore test", kUserBackups[] = "userbackups",
               kIsolation[] = "isolation", kSSH[] = "ssh", kCache[] = "object-cache", kDNSRole[] = "dns role",
               kWeb[] = "webserver", kDatabase[] = "database", kProfile[] = "profile",
               kAppendOnly[] = "backup immutability";

// Starts each test with passing producers; a test then overrides single slots or names the rows
// that should fail.
class DoctorRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before any slot is overwritten, so TearDown can put back what was there.
    saved = doctorHooks();
    Producers::fail.clear();
    Producers::dbUpgradeShown = true;
    DoctorHooks& h = doctorHooks();
    h.host = [] {
      std::vector<NodeCheck> rows;
      for (const char* n : {"operating system", "systemd", "cpu", "memory", "disk", "hostname"})
        rows.push_back(Producers::named(n));
      return rows;
    };
    h.net = [](const std::string& name, const std::string& network) {
      NodeCheck r = Producers::named(name);
      // The network goes into the detail so that a test can see which one each row was asked for.
      r.Detail = network;
      return r;
    };
    h.ips = [](const state::NodeState&, const std::vector<state::Domain>& domains) {
      NodeCheck r = Producers::named("ips");
      // Shows how many domains nodeDoctor passed on.
      r.Detail = std::to_string(domains.size()) + " domains";
      return r;
    };
    h.maintenance = Producers::slot<kMaintenance>;
    h.pendingUpdates = Producers::slot<kPending>;
    h.updates = Producers::slot<kUpdates>;
    h.backup = Producers::slot<kBackup>;
    h.restoreTest = Producers::slot<kRestore>;
    h.userBackups = Producers::slot<kUserBackups>;
    h.isolation = Producers::slot<kIsolation>;
    h.ssh = Producers::slot<kSSH>;
    h.cacheMigration = Producers::slot<kCache>;
    h.dnsRole = Producers::slot<kDNSRole>;
    h.webserver = Producers::slot<kWeb>;
    h.database = Producers::slot<kDatabase>;
    // The row is produced either way; the second value alone decides whether nodeDoctor keeps it.
    h.dbUpgrade = [](const state::NodeState&) { return std::pair{Producers::named("db upgrade"), Producers::dbUpgradeShown}; };
    h.dnsZones = [] { return std::vector<NodeCheck>{Producers::named("dns zone a.example"), Producers::named("dns zone b.example")}; };
    h.agentCert = [](const std::string& dir) {
      NodeCheck r = Producers::named("agent certificate");
      // Exposes the directory argument to the test.
      r.Detail = dir;
      return r;
    };
    h.agentUnit = [] { return Producers::named("agent unit"); };
    h.profile = Producers::slot<kProfile>;
    h.appendOnly = Producers::slot<kAppendOnly>;
  }
  void TearDown() override { doctorHooks() = saved; }

  // Runs with a fresh context. A failed result is reported and replaced by an empty report, so the
  // calling test goes on without dereferencing it.
  NodeHealth doctor() {
    opreg::Ctx ctx;
    auto h = nodeDoctor(ctx, {});
    EXPECT_TRUE(h);
    return h ? *h : NodeHealth{};
  }
  // Ends each name with a bar, so a comparison covers order, count and exact names at once.
  static std::string names(const NodeHealth& h) {
    std::string out;
    for (const NodeCheck& c : h.Checks) out += c.Name + "|";
    return out;
  }
  // Each call replaces the record, and the next doctor() reads it afresh.
  void node(const std::string& yaml) { testing::WriteFile(paths::Etc() + "/node.yaml", yaml); }

  testing::ScopedRoot root;
  DoctorHooks saved;
};

// The rows that need no node record: six from the host slot and two from the net slot.
constexpr const char* kHostRows = "operating system|systemd|cpu|memory|disk|hostname|IPv4|IPv6|";

TEST_F(DoctorRows, EveryRowInItsPlace) {
  node("hostname: n1.example\nroles: [dns, web, db]\nagent:\n  enabled: true\n");
  // One domain file, which the ips row below counts.
  testing::WriteFile(paths::Etc() + "/domains/shop.example.yaml", "name: shop.example\n");
  NodeHealth h = doctor();
  EXPECT_EQ(names(h), std::string(kHostRows) +
                          "ips|maintenance|pending updates|updates|backup|restore test|userbackups|isolation|ssh|"
                          "object-cache|dns role|webserver|database|db upgrade|dns zone a.example|dns zone b.example|"
                          "agent certificate|agent unit|profile|backup immutability|");
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.Severity, "ok");
  EXPECT_EQ(h.ExitCode(), 0);
  // Indexes follow the order above: 0 to 5 are the host's rows, 6 and 7 the networks, 8 ips, 22
  // the first zone and 24 the agent certificate.
  EXPECT_EQ(h.Checks[6].Detail, "tcp4");
  EXPECT_EQ(h.Checks[7].Detail, "tcp6");
  EXPECT_EQ(h.Checks[8].Detail, "1 domains");
  EXPECT_EQ(h.Checks[24].Detail, paths::AgentDir());
  // Completed from the catalogue, the links naming the node.
  EXPECT_EQ(h.Checks[22].ID, "node.config.dns-zone.a.example");
  // The host name comes from the record's third read and replaces "{node}" in the link.
  EXPECT_EQ(h.Checks[22].ActionLink, "/nodes/n1.example/nameservers");
  for (const NodeCheck& c : h.Checks) {
    EXPECT_EQ(c.Level, "node") << c.Name;
    EXPECT_EQ(c.Severity, "ok") << c.Name;
    EXPECT_FALSE(c.Category.empty()) << c.Name;
  }
}

// Compares only the stretch from the object cache to the first zone row, where the role rows
// stand. Names that merely contain a role, or differ in case, must add nothing.
TEST_F(DoctorRows, RolesAreMatchedExactlyAndTheirRowsAloneGo) {
  struct {
    std::string roles, rows;
  } cases[] = {
      {"[web]", "object-cache|webserver|dns zone"},
      {"[dns, db]", "object-cache|dns role|database|db upgrade|dns zone"},
      {"[webserver, dbs, DNS]", "object-cache|dns zone"},
      {"[]", "object-cache|dns zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    node("hostname: n1.example\nroles: " + c.roles + "\n");
    std::string got = names(doctor());
    size_t from = got.find("object-cache"), to = got.find("dns zone");
    ASSERT_NE(from, std::string::npos);
    // "dns zone" is 8 characters long, so the slice ends right after it and leaves out the zone's
    // own name.
    EXPECT_EQ(got.substr(from, to + 8 - from), c.rows);
    // These records say nothing about an agent, which counts as not enabled.
    EXPECT_EQ(got.find("agent"), std::string::npos);
  }
  // The db role is present here, so only the second value of the pair can keep the row out.
  Producers::dbUpgradeShown = false;
  node("hostname: n1.example\nroles: [db]\n");
  EXPECT_EQ(names(doctor()).find("db upgrade"), std::string::npos);
}

TEST_F(DoctorRows, WithoutTheNodeRecordOnlyTheHostAndZoneRows) {
  // The advisor would add a failed row of its own, judged on nothing.
  doctorHooks().advisory = [](const state::NodeState&) {
    // Would raise the severity to "warn" if it were ever called, so the "ok" below also shows that
    // it was not.
    return std::vector<NodeCheck>{NodeCheck{.Name = "open ports", .Severity = "warn", .OK = false}};
  };
  NodeHealth h = doctor();
  EXPECT_EQ(names(h), std::string(kHostRows) + "dns zone a.example|dns zone b.example|");
  // Nobody to name in the links.
  EXPECT_EQ(h.Checks[6].ActionLink, "/nodes//firewall");
  // With no record the host name is empty, which leaves nothing between the two slashes.
  EXPECT_EQ(h.Checks[8].ActionLink, "/nodes//nameservers");
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.Severity, "ok");

  // A record that does not parse counts as none.
  node("roles: [web\n");
  EXPECT_EQ(names(doctor()), std::string(kHostRows) + "dns zone a.example|dns zone b.example|");
}

// Separates the two verdicts: a failed closing row raises the severity to "crit" and still exits
// 0.
TEST_F(DoctorRows, AFailedClosingRowNeverMakesTheNodeUnhealthy) {
  node("hostname: n1.example\n");
  Producers::fail = {"backup immutability"};
  NodeHealth h = doctor();
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.Severity, "crit");
  std::string text = h.Text();
  // The first line break ends the last row and the second opens the verdict.
  EXPECT_TRUE(text.ends_with("\n\nNode is healthy. 1 critical, 0 to look at (kelvctl doctor --json).")) << text;
  // "security" fills its 8 columns exactly. The name has 19 characters, so one space of padding
  // and the column gap make two.
  EXPECT_NE(text.find("[\x1b[1;31mFAIL\x1b[0m] security backup immutability  "), std::string::npos) << text;

  // A failed row of the health set does, even one counted last.
  for (const char* failing : {"IPv6", "dns zone b.example", "ips"}) {
    SCOPED_TRACE(failing);
    // Replaces the list, so the closing row that failed earlier passes again and the count stays
    // at one critical.
    Producers::fail = {failing};
    h = doctor();
    EXPECT_FALSE(h.Healthy);
    EXPECT_EQ(h.ExitCode(), 1);
    EXPECT_TRUE(h.Text().ends_with("\n\none or more checks failed 1 critical, 0 to look at (kelvctl doctor --json)."))
        << h.Text();
  }
}

// The slot returns a failed row and a passing one, to show that both are enriched, keep their
// order and stay out of the health verdict.
TEST_F(DoctorRows, AdvisoryRowsFollowEnrichedAndNeverDecideHealth) {
  node("hostname: n1.example\n");
  doctorHooks().advisory = [](const state::NodeState& n) {
    // The detail carries the host name, proving that the slot was given the loaded record.
    NodeCheck failed{.Name = "open ports", .Severity = "crit", .OK = false, .Detail = n.Hostname};
    return std::vector<NodeCheck>{failed, NodeCheck{.Name = "application updates bob", .Level = "account", .OK = true}};
  };
  NodeHealth h = doctor();
  EXPECT_TRUE(names(h).ends_with("|profile|backup immutability|open ports|application updates bob|")) << names(h);
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.Severity, "crit");
  // The last but one row, since the advisory rows come at the very end.
  const NodeCheck& ports = h.Checks[h.Checks.size() - 2];
  EXPECT_EQ(ports.ID, "node.security.open-ports");
  EXPECT_EQ(ports.ActionLink, "/nodes/n1.example/firewall");
  EXPECT_EQ(ports.Detail, "n1.example");
  EXPECT_EQ(h.Checks.back().ID, "node.software.app-updates.bob");
  // enrich fills only what is empty, so the level set by the slot survives instead of becoming
  // "node".
  EXPECT_EQ(h.Checks.back().Level, "account");

  // Without a node record there is nothing to judge: none of them come.
  testing::WriteFile(paths::Etc() + "/node.yaml", "{{{");
  EXPECT_EQ(names(doctor()), std::string(kHostRows) + "dns zone a.example|dns zone b.example|");
}

// Writes the flag both ways, so the rows are shown to depend on its value and not on the agent
// section being there.
TEST_F(DoctorRows, AgentRowsOnlyWhenTheAgentIsEnabled) {
  node("hostname: n1.example\nagent:\n  enabled: false\n");
  EXPECT_EQ(names(doctor()).find("agent"), std::string::npos);
  node("hostname: n1.example\nagent:\n  enabled: true\n");
  // The leading and trailing names also pin the place: the agent's two rows directly before the
  // closing ones.
  EXPECT_NE(names(doctor()).find("|agent certificate|agent unit|profile|"), std::string::npos);
}

TEST_F(DoctorRows, EmptySlotsAddNoRow) {
  doctorHooks() = DoctorHooks{};
  // A default DoctorHooks still has hostRows in this slot, so it has to be cleared by hand.
  doctorHooks().host = nullptr;
  node("hostname: n1.example\nroles: [dns, web, db]\nagent:\n  enabled: true\n");
  NodeHealth h = doctor();
  // The record names roles and enables the agent, so the stages do run; only the empty slots keep
  // the report bare.
  EXPECT_TRUE(h.Checks.empty());
  EXPECT_TRUE(h.Healthy);
  EXPECT_EQ(h.Severity, "ok");
  // Text trims line breaks at the end only, so the one that opens the verdict stays.
  EXPECT_EQ(h.Text(), "\nNode is healthy.");
}

// The report byte for byte: every tag in its colour, the columns padded and
// never cut, the verdict and the counts.
TEST(DoctorReport, TextByteForByte) {
  // The health set is the first two rows, and memory is the one that fails it. Both memory and ip
  // reputation count as critical and profile as a warning, which gives the 2 and 1 in the last
  // line.
  NodeHealth h = healthOf(
      {
          enrich("n1", {.Name = "disk", .OK = true, .Detail = "40 GB free on /"}),
          enrich("n1", {.Name = "memory", .OK = false, .Detail = "1.0 GB"}),
          enrich("n1", {.Name = "profile", .OK = true, .Detail = "drifted", .Warn = true}),
          enrich("n1", {.Name = "ip reputation", .Severity = "crit", .OK = true, .Detail = "listed"}),
          enrich("n1", {.Name = "a name longer than twenty", .OK = true, .Detail = ""}),
      },
      2);
  EXPECT_FALSE(h.Healthy);
  EXPECT_EQ(h.ExitCode(), 1);
  // The last name has 25 characters and overruns its 20 columns uncut. Its empty detail leaves the
  // column gap as a trailing space.
  EXPECT_EQ(h.Text(),
            "[\x1b[1;32m ok \x1b[0m] perf     disk                 40 GB free on /\n"
            "[\x1b[1;31mFAIL\x1b[0m] perf     memory               1.0 GB\n"
            "[\x1b[1;33mwarn\x1b[0m] config   profile              drifted\n"
            "[\x1b[1;31mCRIT\x1b[0m] config   ip reputation        listed\n"
            "[\x1b[1;32m ok \x1b[0m] config   a name longer than twenty \n"
            "\n"
            "one or more checks failed 2 critical, 1 to look at (kelvctl doctor --json).");
  // A name the catalogue does not know gets an id made from its slug.
  EXPECT_EQ(h.Checks[4].ID, "node.config.a-name-longer-than-twenty");
  EXPECT_EQ(h.Checks[4].Category, "config");

  // With nothing critical and no warnings the counts are left out.
  NodeHealth quiet = healthOf({enrich("n1", {.Name = "cpu", .OK = true, .Detail = "4 cores"})}, 1);
  EXPECT_EQ(quiet.Text(), "[\x1b[1;32m ok \x1b[0m] perf     cpu                  4 cores\n\nNode is healthy.");
  EXPECT_EQ(quiet.ExitCode(), 0);
}

// The rows skip enrich, so healthOf has to settle their severities itself. Where healthSet is
// smaller than the row count, a later failure must change the severity and leave health alone.
TEST(DoctorReport, SeverityIsTheWorstOfAllRows) {
  struct Case {
    std::string name;
    std::vector<NodeCheck> rows;
    size_t healthSet;
    bool healthy;
    std::string severity;
  } cases[] = {
      {"no rows", {}, 0, true, "ok"},
      {"passing", {{.Name = "a", .OK = true}, {.Name = "b", .OK = true}}, 2, true, "ok"},
      {"a warning", {{.Name = "a", .OK = true, .Warn = true}, {.Name = "b", .OK = true}}, 2, true, "warn"},
      {"failed beats warned", {{.Name = "a", .OK = true, .Warn = true}, {.Name = "b", .OK = false, .Warn = true}},
       2, false, "crit"},
      {"a row's own severity stays", {{.Name = "a", .Severity = "warn", .OK = false}}, 1, false, "warn"},
      {"an odd severity ranks with ok", {{.Name = "a", .Severity = "info", .OK = true}}, 1, true, "ok"},
      {"a closing row counts for the severity only", {{.Name = "a", .OK = true}, {.Name = "b", .OK = false}}, 1,
       true, "crit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.rows is copied into the call, because healthOf takes its rows by value and moves them into
    // the report.
    NodeHealth h = healthOf(c.rows, c.healthSet);
    EXPECT_EQ(h.Healthy, c.healthy);
    EXPECT_EQ(h.Severity, c.severity);
  }
}

// Fills just three slots, so the indexes below are those of the rows under test. It runs outside
// the fixture and therefore saves and restores the slots itself.
TEST(Doctor, BackupAndRestoreTestRowsComeBeforeCustomerBackups) {
  testing::ScopedRoot root;
  DoctorHooks saved = doctorHooks();
  doctorHooks() = {};
  doctorHooks().host = nullptr;  // the machine's own rows are not what this test counts
  doctorHooks().backup = [](const state::NodeState&) {
    // Sets no severity, so the "crit" checked below is derived from the failure.
    return NodeCheck{.Name = "backup", .OK = false, .Detail = "repo unreachable"};
  };
  doctorHooks().restoreTest = [](const state::NodeState&) {
    return NodeCheck{.Name = "restore test", .OK = true, .Detail = "last restore test"};
  };
  doctorHooks().userBackups = [](const state::NodeState&) { return NodeCheck{.Name = "userbackups", .OK = true}; };
  opreg::Ctx ctx;
  auto h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Checks.empty()) << "only once the node record has loaded";
  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\n");
  // The same slots run again; only the record is new, so the three rows come from its being
  // readable.
  h = nodeDoctor(ctx, {});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Checks.size(), 3u);
  EXPECT_EQ(h->Checks[0].Name, "backup");
  EXPECT_EQ(h->Checks[0].ID, "node.config.backup");
  EXPECT_EQ(h->Checks[0].Severity, "crit");
  EXPECT_EQ(h->Checks[0].ActionLink, "/nodes/n1.example/config");
  EXPECT_EQ(h->Checks[1].Name, "restore test");
  EXPECT_EQ(h->Checks[1].ID, "node.config.restore-test");
  EXPECT_EQ(h->Checks[1].ActionLink, "/nodes/n1.example/backups");
  EXPECT_EQ(h->Checks[2].Name, "userbackups");
  // The backup row stands before the closing rows, so its failure does decide health.
  EXPECT_FALSE(h->Healthy);
  doctorHooks() = saved;
}

}  // namespace
}  // namespace kelvra::advisor
