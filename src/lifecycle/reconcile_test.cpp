/*
 * Replaces every slot with a recorder that notes its step, then runs the real `reconcile` and
 * compares the recorded sequence, the returned error and the warnings with what the table
 * promises. `failing` picks the one step that returns "boom", and `newCert` sets the certificate
 * step's answer. The recorders and the slots are process-wide, so the fixture resets them before
 * each test, and a test with several runs clears `ran` itself between them.
 */
#include "lifecycle/reconcile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

// These are globals because a step is a plain function pointer and cannot carry captured state.
std::vector<Step> ran;
std::optional<Step> failing;
bool newCert = false;

// One instantiation per step gives each slot its own function that knows which step it stands for.
template <Step S>
base::Error record(ReconcileInput&) {
  ran.push_back(S);
  // An empty `failing` equals no step, so by default every recorder succeeds.
  return failing == S ? base::New("boom") : base::Error();
}

// Does not touch `ran`, which therefore lists slot steps only.
bool certStep(ReconcileInput& in) {
  in.ctx.Logf("cert\n");
  return newCert;
}

// The fold expands to one `SetStep` call per index, from 0 for `Network` up to `Dropins`.
template <size_t... I>
void recordEach(std::index_sequence<I...>) {
  (SetStep(static_cast<Step>(I), &record<static_cast<Step>(I)>), ...);
}

// Every slot records its step, and the host name's certificate logs.
void fillAll() {
  recordEach(std::make_index_sequence<static_cast<size_t>(Step::Dropins) + 1>());
  SetHostnameCertStep(&certStep);
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Undoes slots that an earlier test in the same process emptied or replaced.
    fillAll();
    ran.clear();
    failing.reset();
    newCert = false;
    ctx.Warn = [this](const std::string& line) { warnings.push_back(line); };
  }
  // Replaces only the roles; `node`, `ran` and `warnings` carry over from one call to the next
  // within a test.
  base::Error Run(std::vector<std::string> roles) {
    node.Roles = std::move(roles);
    return reconcile(ctx, node);
  }
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  state::NodeState node;
  std::vector<std::string> warnings;
};

// A /var/lib/kelvra an earlier version left 0700 is the node's 0755 again
// after a run, before any step reads or writes below it.
TEST_F(Reconcile, RepairsTheSharedDirectoriesFirst) {
  ASSERT_FALSE(base::MkdirAll(paths::VarLib(), 0755));
  ASSERT_EQ(::chmod(paths::VarLib().c_str(), 0700), 0);
  // The first step stops the run with the mode it met.
  SetStep(Step::Network, [](ReconcileInput&) -> base::Error {
    struct stat st {};
    ::stat(paths::VarLib().c_str(), &st);
    // The mask drops the file type bits, and the remaining permission bits travel out as the
    // error's text: 0755 becomes "755".
    return st.st_mode & 07777 ? base::Errorf("%o", static_cast<int64_t>(st.st_mode & 07777)) : base::Error();
  });
  base::Error err = Run({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "755") << "the mode the first step met";
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Reconcile, RunsEveryStepInOrderForTheNodesRoles) {
  ASSERT_FALSE(Run({"web", "mail", "db", "dns"}));
  std::vector<Step> want;
  for (size_t i = 0; i <= static_cast<size_t>(Step::Dropins); i++) {
    // With the mail role present, `NullClient` is the one step left out, and with `newCert` false
    // `Web` appears just once.
    if (static_cast<Step>(i) != Step::NullClient) want.push_back(static_cast<Step>(i));
  }
  EXPECT_EQ(ran, want);

  ran.clear();
  ASSERT_FALSE(Run({}));
  for (Step s : ran) {
    EXPECT_NE(s, Step::Database);
    EXPECT_NE(s, Step::Web);
    EXPECT_NE(s, Step::Webapps);
    EXPECT_NE(s, Step::Mail);
    EXPECT_NE(s, Step::DNS);
  }
  EXPECT_NE(std::find(ran.begin(), ran.end(), Step::NullClient), ran.end());
  // Role names are matched exactly.
  ran.clear();
  ASSERT_FALSE(Run({"Web"}));
  EXPECT_EQ(std::find(ran.begin(), ran.end(), Step::Web), ran.end());
}

TEST_F(Reconcile, FirstStoppingErrorEndsTheRun) {
  failing = Step::FTP;
  base::Error err = Run({"web"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "boom");
  // The last recorded step is the failing one, which shows that nothing ran after it.
  EXPECT_EQ(ran.back(), Step::FTP);

  ran.clear();
  failing = Step::Cache;
  err = Run({});
  EXPECT_EQ(err.Message(), "object cache: boom");
  // The wrapped error must still match its cause, which a message formatted without `%w` would
  // lose.
  EXPECT_TRUE(base::Is(err, err.Unwrap()));

  ran.clear();
  failing = Step::NullClient;
  EXPECT_EQ(Run({}).Message(), "mail relay: boom");
  EXPECT_EQ(ran.back(), Step::NullClient);

  ran.clear();
  failing = Step::Dropins;
  EXPECT_EQ(Run({}).Message(), "boom");
}

TEST_F(Reconcile, WarningStepsAndSilentStepsNeverStop) {
  // The first two steps warn and the third is silent; in each case the run must still reach
  // `Dropins`.
  for (Step s : {Step::TestCAAnchor, Step::AppUpdateTimer, Step::AdvisorTimer}) {
    ran.clear();
    warnings.clear();
    failing = s;
    EXPECT_FALSE(Run({}));
    EXPECT_EQ(ran.back(), Step::Dropins);
  }
  failing = Step::TestCAAnchor;
  warnings.clear();
  Run({});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[kelvra] warning: the internal test CA's root was not refreshed: boom\n");
}

TEST_F(Reconcile, ANewHostCertificateRunsTheWebStepAgain) {
  newCert = true;
  ASSERT_FALSE(Run({"web"}));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), Step::Web), 2);
  ran.clear();
  // The certificate step reports a new certificate here as well, but without the web role there is
  // nothing to render again.
  ASSERT_FALSE(Run({"mail"}));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), Step::Web), 0);
}

TEST_F(Reconcile, AnUnreadableAccountStopsBeforeAnyStep) {
  // The unclosed bracket is invalid YAML, so loading the accounts fails before the table is
  // entered.
  testing::WriteFile(paths::Etc() + "/accounts/bad.yaml", "username: [\n");
  EXPECT_TRUE(Run({"web"}));
  EXPECT_TRUE(ran.empty());
}

// The steps every node runs, before and after the role steps.
const std::vector<Step> kBefore = {Step::Network,       Step::Maintenance,     Step::Updates,
                                   Step::TestCAAnchor,  Step::AdvisorTimer,    Step::TrashPurgeTimer,
                                   Step::AppRefreshTimers, Step::AppUpdateTimer, Step::Backup,
                                   Step::BackupTarget,  Step::UserBackups,     Step::Fail2ban,
                                   Step::FTP,           Step::Isolation,       Step::SSH,
                                   Step::SSHD,          Step::SSHAllow,        Step::SystemSSHKeys,
                                   Step::Platform,      Step::MailGroup,       Step::Cache,
                                   Step::Tools};
// The role steps lie between these two lists. The certificate row comes after `DNS` and before
// `Addons`, so a repeated `Web` is the last of the role steps.
const std::vector<Step> kAfter = {Step::Addons, Step::DNSProviders, Step::Dropins};

TEST_F(Reconcile, RoleStepsInTheirOrderForEachRoleSet) {
  // `roleSteps` follows the table's order, not that of `roles`: "mail", "db" still runs `Database`
  // first. "backup" and "ftp" add nothing, because no row names them as a role.
  struct Case {
    std::vector<std::string> roles;
    bool newCert;
    std::vector<Step> roleSteps;
  } cases[] = {
      {{}, false, {Step::NullClient}},
      {{}, true, {Step::NullClient}},
      {{"web"}, false, {Step::Webapps, Step::Web, Step::NullClient}},
      {{"web"}, true, {Step::Webapps, Step::Web, Step::NullClient, Step::Web}},
      {{"db", "web"}, false, {Step::Database, Step::Webapps, Step::Web, Step::NullClient}},
      {{"mail", "db"}, true, {Step::Database, Step::Mail}},
      {{"dns"}, false, {Step::NullClient, Step::DNS}},
      {{"web", "db", "mail", "dns", "backup", "ftp"}, true,
       {Step::Database, Step::Webapps, Step::Web, Step::Mail, Step::DNS, Step::Web}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.roles) + (c.newCert ? " with a new certificate" : ""));
    ran.clear();
    newCert = c.newCert;
    ASSERT_FALSE(Run(c.roles));
    std::vector<Step> want = kBefore;
    want.insert(want.end(), c.roleSteps.begin(), c.roleSteps.end());
    want.insert(want.end(), kAfter.begin(), kAfter.end());
    EXPECT_EQ(ran, want);
  }
}

TEST_F(Reconcile, EveryStoppingStepEndsTheRunAtItsPlace) {
  for (const StepRow& row : reconcileSteps()) {
    // Leaves out the certificate row, which has no slot to fail, and the rows whose failure does
    // not end the run.
    if (!row.step || (row.failure != Failure::Stops && row.failure != Failure::Result)) continue;
    SCOPED_TRACE(std::string(row.name));
    ran.clear();
    failing = *row.step;
    // `NullClient` runs only without the mail role, so its row needs a role set that lacks it;
    // otherwise the failing step would never be reached.
    const std::vector<std::string> roles = row.role == "!mail" ? std::vector<std::string>{"web", "db", "dns"}
                                                               : std::vector<std::string>{"web", "db", "mail", "dns"};
    base::Error err = Run(roles);
    ASSERT_TRUE(err);
    EXPECT_EQ(ran.back(), *row.step);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), *row.step), 1);
    if (row.text.empty()) {
      EXPECT_EQ(err.Message(), "boom");
    } else {
      // The expected message is built from the row's own text, so a changed wrapping needs no edit
      // here.
      EXPECT_EQ(err.Message(), base::Errorf(row.text, base::New("boom")).Message());
      EXPECT_EQ(err.Unwrap().Message(), "boom");
    }
  }
}

TEST_F(Reconcile, TheTableNamesEverySlotOnceInNumberOrder) {
  std::vector<int> seen(static_cast<size_t>(Step::Dropins) + 1);
  // Starts at 3 because the table's numbers begin at 4.
  int last = 3;
  for (const StepRow& row : reconcileSteps()) {
    // Equal neighbours are allowed, since 27 and 28 are each shared by two rows.
    EXPECT_GE(row.number, last) << row.name;
    last = row.number;
    if (row.step) seen[static_cast<size_t>(*row.step)]++;
  }
  EXPECT_EQ(last, 33);
  for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], 1) << i;
}

// A program without one of the steps, a role step of a role the node lacks
// and the host name's certificate among them, converges nothing: the run
// fails before any step, naming the one it lacks.
TEST_F(Reconcile, AMissingStepFailsBeforeAnyStepRuns) {
  for (const StepRow& row : reconcileSteps()) {
    SCOPED_TRACE(std::string(row.name));
    // Refills the slot emptied in the previous round, so exactly one is missing each time.
    fillAll();
    if (row.step) {
      SetStep(*row.step, nullptr);
    } else {
      SetHostnameCertStep(nullptr);
    }
    base::Error err = Run({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "reconcile step " + std::string(row.name) + " is not built into this program");
    // `ran` is not cleared in the loop, so one step run in any round would show here.
    EXPECT_TRUE(ran.empty());
  }
  // With every slot filled again the same call succeeds, so the failures above came from the empty
  // slot alone.
  fillAll();
  EXPECT_FALSE(Run({}));
}

TEST_F(Reconcile, MissingRecordDirectoriesGiveEmptyLists) {
  // The first step checks the lists from inside the run and turns anything but three empty ones
  // into a stopping error.
  SetStep(Step::Network, [](ReconcileInput& in) {
    return in.accounts.empty() && in.domains.empty() && in.accountMap.empty() ? base::Error() : base::New("lists");
  });
  EXPECT_FALSE(Run({}));
}

}  // namespace
}  // namespace kelvra::lifecycle
