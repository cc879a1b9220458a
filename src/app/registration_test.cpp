#include "app/registration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::app {
namespace {

struct Expected {
  std::string_view entry;
  int operations;
};

// The registration order: each step (or directly registered operation) and
// how many operations it registers.
constexpr Expected kExpected[] = {
    {"registerValidators", 0}, {"registerAccounts", 6}, {"registerBrands", 5}, {"registerDomains", 3},
    {"registerDocroot", 4}, {"registerDomainAliases", 4}, {"registerProtected", 5}, {"registerPHP", 4},
    {"registerPHPOverrides", 11}, {"php.requires", 1}, {"registerSSL", 9}, {"registerDB", 4},
    {"registerDBUsers", 6}, {"db.detail", 1}, {"registerDBMaint", 3}, {"registerDBHosts", 3},
    {"registerDBPeers", 3}, {"registerDBExport", 1}, {"registerDBImport", 2}, {"registerDBEngine", 2},
    {"registerDBSeries", 2}, {"registerNodeStore", 5}, {"node.store.upgrade", 1}, {"registerDBLimits", 3},
    {"registerWebapps", 6}, {"registerWordPress", 2}, {"registerWPRegistry", 4}, {"registerWPCard", 4},
    {"wp.screenshot", 1}, {"registerWPVuln", 3}, {"registerWPRemediate", 3}, {"registerWPPolicy", 3},
    {"registerWPHarden", 3}, {"registerWPToggle", 5}, {"registerWPSnapshot", 4}, {"registerWPSafeUpdate", 2},
    {"registerWPClone", 3}, {"registerWPPush", 2}, {"registerWPLogin", 1}, {"registerWPCron", 3},
    {"registerWPBulk", 1}, {"registerApps", 20}, {"dns.status", 1}, {"registerDNSProviders", 8},
    {"registerDNSZones", 6}, {"registerDNSRecords", 5}, {"registerDNSSEC", 4}, {"dns.dnssec.check", 1},
    {"registerDNSNameservers", 3}, {"dns.preflight", 1}, {"registerDNSNameserverManager", 3},
    {"registerDNSReplication", 9}, {"registerDNSTSIG", 3}, {"dns.replication.status", 1},
    {"registerMailDomains", 5}, {"registerMailSmarthost", 3}, {"registerMailRelay", 3},
    {"registerMailRelayhost", 3}, {"registerPMARemote", 2}, {"registerMailGateway", 4},
    {"registerMailboxes", 5}, {"registerMailSpam", 5}, {"registerMailTrack", 2}, {"registerMailQueue", 6},
    {"registerMailLists", 11}, {"registerMailLimits", 3}, {"mail.senders.top", 1}, {"registerMailSecurity", 4},
    {"registerMailReports", 2}, {"registerRspamd", 4}, {"registerAliases", 3}, {"registerAutoresponders", 4},
    {"registerNode", 8}, {"node.lock", 1}, {"node.advisor.refresh", 1}, {"registerAdvisorSnooze", 2},
    {"registerFirewall", 11}, {"registerFirewallProvider", 2}, {"node.preflight", 1}, {"node.update", 1},
    {"node.update.trust", 1}, {"registerReleaseGate", 2}, {"node.security.report", 1},
    {"registerSecurityDenylist", 2}, {"node.capabilities", 1}, {"node.versions", 1}, {"registerIPs", 5},
    {"registerIPAccounts", 3}, {"registerIPMigrations", 9}, {"registerMaintenance", 5},
    {"registerMaintenanceMode", 2}, {"node.restart.services", 1}, {"node.component.deliver", 1},
    {"registerIsolation", 2}, {"registerSSHKeys", 6}, {"registerSSHD", 5}, {"registerSSHAllow", 6},
    {"node.ssh.exposure", 1}, {"node.mail.exposure", 1}, {"registerPlatform", 2}, {"registerSystemSSHKeys", 3},
    {"registerServices", 5}, {"registerBackup", 15}, {"registerBackupTarget", 9},
    {"backup.destination.check", 1}, {"registerUserBackups", 11}, {"registerBackupItems", 2},
    {"registerFiles", 9}, {"registerFilesTrash", 5}, {"registerFTP", 5}, {"registerCron", 5},
    {"registerGit", 25}, {"registerStats", 3}, {"registerStatsReport", 2}, {"registerUsage", 3},
    {"registerLogs", 2}, {"registerAddons", 5}, {"registerIntegrations", 5}, {"registerCPGuard", 7},
    {"registerDBTuner", 3}, {"registerLiteSpeedOps", 3}, {"registerWAF", 6}, {"registerFaults", 3},
    {"registerTools", 5}, {"registerDropins", 7}, {"registerProfiles", 4}, {"import.directadmin", 1},
    {"import.cpanel", 1}, {"import.plesk", 1}, {"registerImportBulk", 6}, {"registerMigrateEngine", 12},
    {"registerMigrateWizard", 8}, {"registerImportUploads", 3}, {"registerMove", 3},
};

TEST(RegistrationPlan, MatchesTheFixedOrder) {
  auto plan = RegistrationPlan();
  ASSERT_EQ(plan.size(), std::size(kExpected));
  int total = 0;
  for (size_t i = 0; i < plan.size(); i++) {
    EXPECT_EQ(plan[i].position, static_cast<int>(i) + 1);
    EXPECT_EQ(plan[i].entry, kExpected[i].entry) << "position " << i + 1;
    EXPECT_EQ(plan[i].operations, kExpected[i].operations) << plan[i].entry;
    total += plan[i].operations;
  }
  EXPECT_EQ(total, 545);
  EXPECT_NE(plan[0].fn, nullptr);  // the validators come first, always
}

// Steps whose subsystem is landing piece by piece, with what they register
// so far; each registers its full count once complete.
const std::map<std::string_view, int> kPartial = {
    // integration.credential.status, set and clear are planned but not yet specified.
    {"registerIntegrations", 2},
    {"registerGit", 25}};

// Every step that is in place registers exactly its operations, in order,
// and the result passes validation.
TEST(RegistrationPlan, EveryPresentStepRegistersItsCount) {
  opreg::ResetRegistryForTesting();
  size_t expected_total = 0;
  for (const RegisterStep& step : RegistrationPlan()) {
    if (!step.fn) continue;
    const size_t before = opreg::Registered().size();
    step.fn();
    const auto after = opreg::Registered();
    auto partial = kPartial.find(step.entry);
    const int count = partial == kPartial.end() ? step.operations : partial->second;
    ASSERT_EQ(after.size() - before, static_cast<size_t>(count)) << step.entry;
    if (step.entry.find('.') != std::string_view::npos) { EXPECT_EQ(after.back()->Name, step.entry); }
    expected_total += count;
  }
  base::Error err = opreg::Validate();
  EXPECT_FALSE(err) << err.Message();

  opreg::ResetRegistryForTesting();
  RegisterAll();
  EXPECT_EQ(opreg::Registered().size(), expected_total);
  EXPECT_FALSE(opreg::Validate());
}

// The operation command line is tried before the built-in words, so no
// command-line form may begin with one.
TEST(RegistrationPlan, NoCommandFormHidesABuiltinWord) {
  opreg::ResetRegistryForTesting();
  RegisterAll();
  std::set<std::string_view> words;
  for (const BuiltinWord& b : BuiltinWords()) words.insert(b.word);
  for (std::string_view w : {"help", "-h", "--help", "version", "-v", "--version"}) EXPECT_TRUE(words.contains(w)) << w;
  for (const opreg::Op* op : opreg::Ops()) {
    std::vector<std::string> forms;
    if (!op->CLI.empty()) forms.push_back(op->CLI);
    forms.insert(forms.end(), op->Aliases.begin(), op->Aliases.end());
    for (const std::string& form : forms) {
      std::string first = form.substr(0, form.find(' '));
      EXPECT_FALSE(words.contains(first)) << op->Name << ": " << form;
    }
  }
}

// The program's own registration fills every reconcile slot, the host name's
// certificate among them: a step dropped from the program fails here, not in
// a node's reconcile.
TEST(RegistrationPlan, FillsEveryReconcileStep) {
  opreg::ResetRegistryForTesting();
  RegisterAll();
  for (const lifecycle::StepRow& row : lifecycle::reconcileSteps()) {
    EXPECT_TRUE(row.step ? lifecycle::StepFilled(*row.step) : lifecycle::HostnameCertStepFilled()) << row.name;
  }
}

// The operations that run an account's own code (an application's tools,
// WP-CLI) or read what she holds at length (her files, mail and databases,
// a backup she handed over) run beside the node write lock, and take it
// only for their short steps that change the node.
TEST(RegistrationPlan, AnAccountsCodeRunsBesideTheNodeWriteLock) {
  opreg::ResetRegistryForTesting();
  RegisterAll();
  for (std::string_view name : {"app.inspect", "app.install", "app.update", "app.update.all", "app.restore",
                                "app.bulk", "wp.install", "wp.safe-update", "litespeed.cache.purge", "backup.account",
                                "backup.accounts", "move.export", "move.import", "import.directadmin", "import.cpanel",
                                "import.plesk", "import.directadmin-server", "import.cpanel-server",
                                "import.plesk-server", "userbackup.create", "userbackup.restore",
                                "backup.restore.item", "backup.restore.account", "backup.node"}) {
    const opreg::Op* op = opreg::Lookup(name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_TRUE(op->Mutates && op->Unlocked) << name;
  }
}

TEST(Entry, LoginShellName) {
  struct Case {
    const char* argv0;
    bool shell;
  } cases[] = {
      {"kelvra-shell", true},  {"-kelvra-shell", true},    {"/usr/sbin/kelvra-shell", true},
      {"/usr/sbin/-kelvra-shell", true}, {"--kelvra-shell", false}, {"kelvctl", false},
      {"/usr/sbin/kelvra-shell/x", false}, {"kelvra-shell2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsShellInvocation(c.argv0), c.shell) << c.argv0;
}

}  // namespace
}  // namespace kelvra::app
