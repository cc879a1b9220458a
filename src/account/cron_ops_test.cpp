// The cron operations through the command line's binding and the invoker,
// with the real crontab and useradd in the private node of
// account_testing.hpp. The run now with real su is tested in the daemon test
// bed (cron_bedtest.cpp).
#include "account/cron_ops.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "account/account_testing.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "cli/params.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/errors.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::WriteFile;

struct CronRan {
  base::Result<base::Any> result{base::Fail(base::New("not run"))};
  std::vector<std::string> logs;
  std::string Error() const { return result ? "" : result.error().Message(); }
  // "code/field", "not_found/" for the store's not-found error, or "".
  std::string Code() const {
    if (result) return "";
    if (auto* f = base::As<opreg::Failure>(result.error())) return f->Code + "/" + f->Field;
    return base::Is(result.error(), state::ErrNotFound) ? "not_found/" : "error/";
  }
  template <class T>
  const T& As() const {
    return *result->Get<T>();
  }
};

CronRan runCron(const std::vector<std::string>& w, const std::string& actor = "cli") {
  CronRan r;
  const opreg::Op* op = opreg::LookupCommand(w[0] + " " + w[1]);
  if (!op) {
    r.result = base::Fail(base::New("no operation " + w[0] + " " + w[1]));
    return r;
  }
  auto params = cli::ParseCLI(*op, std::vector<std::string>(w.begin() + 2, w.end()));
  if (!params) {
    r.result = base::Fail(params.error());
    return r;
  }
  opreg::Ctx ctx;
  ctx.Actor = actor;
  ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
  r.result = op->Invoke(ctx, *params);
  return r;
}

// The crontab as cron holds it, beyond what the operations read.
std::string crontabOf(const std::string& user) {
  return sys::Execute({.program = "crontab", .args = {"-u", user, "-l"}, .out = sys::Stream::Capture}).out;
}

class CronOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::InPrivateNode() || !cronAvailable()) return;
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerCron();
    WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.host.test\nroles:\n    - web\n");
    for (auto [name, type, owner] : {std::tuple{"cronu", "user", ""}, {"cronr", "reseller", ""},
                                     {"cronc", "user", "cronr"}, {"cronx", "user", ""}}) {
      (void)sys::RunQ("userdel", {"-r", name});
      ASSERT_EQ(sys::RunQ("useradd", {"-m", name}), nullptr);
      state::Account a;
      a.Username = name;
      a.Type = type;
      a.Owner = owner;
      a.State = "active";
      ASSERT_TRUE(a.Save());
    }
    WriteFile(paths::Etc() + "/domains/shop.test.yaml", "name: shop.test\naccount: cronu\nphp: \"83\"\n");
    WriteFile(paths::Etc() + "/domains/other.test.yaml", "name: other.test\naccount: cronx\nphp: \"82\"\n");
  }
  // The node as the suite found it: no users, crontabs, accounts nor
  // websites of its own (userdel leaves a crontab behind, which would hold
  // the freed uid for the next account made).
  static void TearDownTestSuite() {
    if (!testing::InPrivateNode() || !cronAvailable()) return;
    for (const char* name : kUsers) {
      clearCrontab(name);
      (void)sys::RunQ("userdel", {"-r", name});
      ::unlink((paths::Etc() + "/accounts/" + name + ".yaml").c_str());
    }
    for (const char* domain : {"shop.test", "other.test"})
      ::unlink((paths::Etc() + "/domains/" + domain + ".yaml").c_str());
  }
  void SetUp() override {
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
    if (!cronAvailable()) GTEST_SKIP() << "crontab is not installed";
    for (const char* name : kUsers) clearCrontab(name);
  }
  void TearDown() override {
    if (!testing::InPrivateNode() || !cronAvailable()) return;
    for (const char* name : kUsers) clearCrontab(name);
  }
  static constexpr const char* kUsers[] = {"cronu", "cronr", "cronc", "cronx"};
  static void clearCrontab(const char* user) { (void)sys::RunQ("crontab", {"-u", user, "-r"}); }
};

TEST_F(CronOps, AddSetRemoveAndListOfOneAccount) {
  CronRan r = runCron({"cron", "list", "--account", "cronu"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.As<CronList>().Text(), "cronu has nothing scheduled");
  EXPECT_EQ(base::MarshalJSON(base::RefOf(r.As<CronList>())).find("\"jobs\":[]") != std::string::npos, true);

  // A hand-written line stays where it is through every change.
  ASSERT_EQ(bool(sys::RunInput("# mine\n0 1 * * * /bin/hand\n", "crontab", {"-u", "cronu", "-"})), true);
  r = runCron({"cron", "add", "--account", "cronu", "--schedule", "@reboot", "--command", "echo hi"});
  ASSERT_TRUE(r.result) << r.Error();
  const CronJob job = r.As<CronMutation>().Job;
  EXPECT_EQ(job.Kind, "command");
  EXPECT_EQ(job.Mail, "errors");
  EXPECT_TRUE(job.Enabled);
  EXPECT_EQ(job.ID, cronJobID("@reboot", "command", "echo hi"));
  EXPECT_EQ(r.logs, std::vector<std::string>{"scheduled " + job.ID + " for cronu: @reboot"});
  EXPECT_NE(crontabOf("cronu").find("MAILTO=\"cronu\"\n@reboot __out=$(echo hi 2>&1)"), std::string::npos);
  const CronList& list = r.As<CronMutation>().List;
  ASSERT_EQ(list.Foreign.size(), 1u);
  ASSERT_EQ(list.Foreign[0].NextRuns.size(), 3u);
  const std::string next = base::ParseRFC3339(list.Foreign[0].NextRuns[0])->Format("02-01 15:04");
  EXPECT_EQ(next.substr(6), "01:00");
  EXPECT_EQ(r.As<CronMutation>().Text(),
            job.ID + " @reboot\n\n"
            "ID            ON   SCHEDULE        NEXT              WHAT\n" +
                base::Sprintf("%-13s yes  @reboot         \u2014                 %s\n", job.ID, job.Line) +
                base::Sprintf("%-13s yes  0 1 * * *       %-17s (not written by Kelvra) 0 1 * * * /bin/hand\n",
                              list.Foreign[0].ID, next) +
                "\nevery job runs with PATH=/usr/local/bin:/usr/bin:/bin and TMPDIR=/home/cronu/tmp, in " +
                nodeTimezone());
  // The same schedule, kind and command again: the one job changes.
  r = runCron({"cron", "add", "--account", "cronu", "--schedule", " @reboot ", "--command", "echo hi", "--description",
           "greets", "--mail", "always"});
  ASSERT_TRUE(r.result) << r.Error();
  ASSERT_EQ(r.As<CronMutation>().List.Jobs.size(), 1u);
  EXPECT_EQ(r.As<CronMutation>().Job.ID, job.ID);
  EXPECT_EQ(r.As<CronMutation>().Job.Description, "greets");
  EXPECT_EQ(r.As<CronMutation>().Job.Mail, "always");

  // Off: behind the prefix, no MAILTO; on again: plain; the ID never moves.
  r = runCron({"cron", "set", job.ID, "--account", "cronu", "--enabled", "off"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_FALSE(r.As<CronMutation>().Job.Enabled);
  EXPECT_EQ(crontabOf("cronu").find("MAILTO="), std::string::npos);
  EXPECT_NE(crontabOf("cronu").find("\n#kelvra-off @reboot "), std::string::npos);
  r = runCron({"cron", "set", job.ID, "--account", "cronu", "--enabled", "on", "--mail-to", "ops@example.test",
           "--schedule", "*/10 * * * *"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.As<CronMutation>().Job.ID, job.ID);
  EXPECT_EQ(r.As<CronMutation>().Job.Schedule, "*/10 * * * *");
  EXPECT_NE(crontabOf("cronu").find("MAILTO=\"ops@example.test\"\n*/10 * * * * "), std::string::npos);
  EXPECT_EQ(r.logs, std::vector<std::string>{"changed " + job.ID + " for cronu"});
  r = runCron({"cron", "set", job.ID, "--account", "cronu", "--mail-to", "-", "--description", "-"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_NE(crontabOf("cronu").find("MAILTO=\"cronu\"\n"), std::string::npos);
  EXPECT_EQ(crontabOf("cronu").find("# greets"), std::string::npos);
  EXPECT_EQ(r.As<CronMutation>().Job.Description, "");

  // Foreign entries are listed but never changed, removed or run.
  const std::string foreign = r.As<CronMutation>().List.Foreign[0].ID;
  for (auto words : {std::vector<std::string>{"cron", "set", foreign, "--account", "cronu", "--enabled", "off"},
                     {"cron", "remove", foreign, "--account", "cronu"},
                     {"cron", "run", "--id", foreign, "--account", "cronu"}}) {
    CronRan f = runCron(words);
    EXPECT_EQ(f.Code(), "forbidden/id") << words[1];
    EXPECT_EQ(f.Error(), "this entry was not written by Kelvra, so it is not changed here; edit it with `crontab -e`");
  }
  CronRan missing = runCron({"cron", "remove", "nosuch", "--account", "cronu"});
  EXPECT_EQ(missing.Code(), "not_found/");
  EXPECT_EQ(missing.Error(), "no scheduled task \"nosuch\"");

  // The last job gone: the block goes; the hand lines stay, with the empty
  // line that stood before the marker.
  r = runCron({"cron", "remove", job.ID, "--account", "cronu"});
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.As<CronMutation>().Job.ID, job.ID);
  EXPECT_TRUE(r.As<CronMutation>().List.Jobs.empty());
  EXPECT_EQ(crontabOf("cronu"), "# mine\n0 1 * * * /bin/hand\n\n");
  EXPECT_EQ(r.logs, std::vector<std::string>{"removed " + job.ID + " from cronu's schedule"});
}

TEST_F(CronOps, RequestsAreCheckedInOrderAndRefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string code, message;
  } cases[] = {
      {{"--schedule", "* * *", "--kind", "url", "--mail", "always"}, "invalid_parameter/schedule",
       "a schedule has five fields (minute hour day-of-month month day-of-week), this has 3"},
      {{"--schedule", "@daily", "--mail-to", "nobody", "--command", "x"}, "invalid_parameter/mail_to",
       "\"nobody\" is not an email address"},
      {{"--schedule", "@daily", "--mail-to", "a\"b@c", "--command", "x"}, "invalid_parameter/mail_to",
       "an email address here may not contain quotes, spaces or control characters"},
      {{"--schedule", "@daily", "--mail-to", "a b@c", "--command", "x"}, "invalid_parameter/mail_to",
       "an email address here may not contain quotes, spaces or control characters"},
      {{"--schedule", "@daily", "--mail-to", "a@b\nc", "--command", "x"}, "invalid_parameter/mail_to",
       "an email address here may not contain quotes, spaces or control characters"},
      {{"--schedule", "@daily"}, "parameter_required/command", "name the command this job runs"},
      {{"--schedule", "@daily", "--command", "echo a\necho b"}, "invalid_parameter/command",
       "a cron job is one line; put a script in a file and run that"},
      {{"--schedule", "@daily", "--command", "echo a\rb"}, "invalid_parameter/command",
       "a cron job is one line; put a script in a file and run that"},
      {{"--schedule", "@daily", "--command", std::string("rm -rf /tmp/x\0 /home", 20)}, "invalid_parameter/command",
       "a cron job is one line; put a script in a file and run that"},
      {{"--schedule", "@daily", "--kind", "url", "--url", "ftp://x.test/"}, "invalid_parameter/url",
       "name the address to fetch, starting with http:// or https://"},
      {{"--schedule", "@daily", "--kind", "url", "--url", "https://x.test/a b"}, "invalid_parameter/url",
       "an address has no spaces in it"},
      {{"--schedule", "@daily", "--kind", "php", "--domain", "shop.test"}, "parameter_required/script",
       "name the PHP file to run"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "cron.php"}, "invalid_parameter/script",
       "name the file with its whole path, e.g. /home/cronu/domains/example.com/public_html/cron.php"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "/home/cronu/../cronx/x.php"}, "invalid_parameter/script",
       "/home/cronx/x.php is not inside /home/cronu"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "/home/cronuu/x.php"}, "invalid_parameter/script",
       "/home/cronuu/x.php is not inside /home/cronu"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "/home/cronu/x.php"}, "parameter_required/domain",
       "name the website whose PHP version runs this script"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "/home/cronu/x.php", "--domain", "other.test"},
       "not_found/domain", "other.test is not a website of cronu"},
      {{"--schedule", "@daily", "--kind", "php", "--script", "/home/cronu/x.php", "--domain", "none.test"},
       "not_found/domain", "none.test is not a website of cronu"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"cron", "add", "--account", "cronu"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    CronRan r = runCron(words);
    EXPECT_EQ(r.Code(), c.code) << c.flags[1] << " " << c.flags.back();
    EXPECT_EQ(r.Error(), c.message) << c.flags.back();
  }
  EXPECT_EQ(crontabOf("cronu"), "");

  // The kind and mail checks of the request builder itself (the command line
  // refuses these values already).
  state::Account a;
  a.Username = "cronu";
  auto kind = jobFromRequest(a, CronJob{.Schedule = "@daily", .Kind = "ruby"});
  EXPECT_EQ(kind.error().Message(), "\"ruby\" is not a kind of job (command, url, php)");
  auto mail = jobFromRequest(a, CronJob{.Schedule = "@daily", .Kind = "url", .Mail = "never"});
  EXPECT_EQ(mail.error().Message(), "\"never\" is not a mail setting (off, errors, always)");

  // A php job takes its website's PHP version; fields of other kinds go.
  auto php = jobFromRequest(a, CronJob{.Schedule = "@daily", .Kind = "php", .Command = "left over",
                                      .Script = " /home/cronu/domains//shop.test/./cron.php ", .Domain = "SHOP.test"});
  ASSERT_TRUE(php) << php.error().Message();
  EXPECT_EQ(php->Script, "/home/cronu/domains/shop.test/cron.php");
  EXPECT_EQ(php->Domain, "shop.test");
  EXPECT_EQ(php->PHP, "83");
  EXPECT_EQ(php->Command, "");
  EXPECT_EQ(php->Mail, "errors");
  // A quote in an address is written quoted for the shell.
  auto url = jobFromRequest(a, CronJob{.Schedule = "@daily", .Kind = "url", .URL = "https://x.test/?a='1'"});
  ASSERT_TRUE(url);
  EXPECT_EQ(cronPayload(*url), "curl -fsS --max-time 300 'https://x.test/?a='\\''1'\\'''");
}

TEST_F(CronOps, AccountUsersReachTheirOwnAndResellersTheirCustomers) {
  CronRan r = runCron({"cron", "add", "--schedule", "@daily", "--command", "true"}, "user:cronu");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.As<CronMutation>().List.Account, "cronu");
  r = runCron({"cron", "list", "--account", "cronx"}, "user:cronu");
  EXPECT_EQ(r.Code(), "forbidden/account");
  EXPECT_EQ(r.Error(), "account \"cronx\" is not yours");
  r = runCron({"cron", "add", "--account", "cronc", "--schedule", "@daily", "--command", "true"}, "user:cronr");
  ASSERT_TRUE(r.result) << r.Error();
  EXPECT_EQ(r.As<CronMutation>().List.Account, "cronc");
  r = runCron({"cron", "list", "--account", "cronu"}, "user:cronr");
  EXPECT_EQ(r.Code(), "forbidden/account");
  // An administrator names the account.
  r = runCron({"cron", "list"});
  EXPECT_EQ(r.Code(), "parameter_required/account");
}

TEST_F(CronOps, ConcurrentAddsOfOneAccountKeepEveryJob) {
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      CronRan r = runCron(
          {"cron", "add", "--account", "cronu", "--schedule", "@daily", "--command", "echo " + std::to_string(i)});
      errors[i] = r.Error();
    });
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(parseCrontab(crontabOf("cronu")).Jobs.size(), 8u);
}

TEST_F(CronOps, ACrontabWithAnOverlongLineIsNeverRewritten) {
  const std::string huge = "# " + std::string(2 << 20, 'x') + "\n";
  ASSERT_EQ(bool(sys::RunInput(huge, "crontab", {"-u", "cronu", "-"})), true);
  for (auto words : {std::vector<std::string>{"cron", "add", "--account", "cronu", "--schedule", "@daily",
                                              "--command", "true"},
                     {"cron", "list", "--account", "cronu"}}) {
    CronRan r = runCron(words);
    EXPECT_EQ(r.Error(), "reading the crontab of cronu: a line is longer than 1 MiB") << words[1];
  }
  EXPECT_EQ(crontabOf("cronu"), huge);
}

TEST(CronTexts, RunResultAndCappedBuffer) {
  CronRunResult r{.Account = "u", .Command = "yes", .Output = "y\ny", .ExitCode = -1, .TimedOut = true,
                  .Truncated = true, .DurationMS = 30004};
  EXPECT_EQ(r.Text(), "$ yes\ny\ny\n\u2026 output truncated\n"
                      "stopped after 30s \u2014 a scheduled run would have kept going\nexit -1 in 30004ms");
  EXPECT_EQ((CronRunResult{.Command = "true"}).Text(), "$ true\nexit 0 in 0ms");
  EXPECT_EQ((CronList{.Account = "u"}).Text(), "this node has no cron installed, so nothing can be scheduled yet");

  cappedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.Write("h"), 1u);
  EXPECT_EQ(b.String(), "abcde");
  EXPECT_TRUE(b.Truncated());

  CronJob j{.ID = "abc123", .Schedule = "0 3 * * *", .Enabled = false, .Line = "0 3 * * * x",
            .NextRuns = {"2026-03-29T03:00:00+02:00"}};
  CronList l{.Account = "u", .Available = true, .Jobs = {j}, .Environment = {.Path = "P", .TMPDir = "T"},
             .Timezone = "Europe/Amsterdam"};
  l.Jobs[0].Warnings = {"w1"};
  EXPECT_EQ(l.Text(),
            "ID            ON   SCHEDULE        NEXT              WHAT\n"
            "abc123        no   0 3 * * *       29-03 03:00       0 3 * * * x\n"
            "  warning abc123: w1\n\n"
            "every job runs with PATH=P and TMPDIR=T, in Europe/Amsterdam");
}

}  // namespace
}  // namespace kelvra::account
