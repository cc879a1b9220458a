// Live-migration sources through the shipped kelvctl, as root in a private
// mount namespace with tmpfs over /etc/kelvra, /var/lib/kelvra and
// /run/kelvra: `migrate source add` on the command line with the
// credentials on standard input, and through the agent with the credentials
// in the request body. The passwords must end up only inside the sealed
// credentials.enc: not in the migration record, the task record, the agent's
// log or anywhere else under the node's state.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace kelvra::e2e {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPasswords = {"ssh-Pa55word-e2e", "imap-S3cret-first", "imap-S3cret-second",
                                             "mysql-Pw-e2e-7"};

const std::string kCredentials =
    R"({"ssh":{"host":"old.example.com","user":"root","password":"ssh-Pa55word-e2e"},)"
    R"("mysql":{"host":"db.old.example.com","user":"bob","password":"mysql-Pw-e2e-7"},)"
    R"("imap":[{"host":"mail.old.example.com","user":"info@b.example","password":"imap-S3cret-first","dest":"info@b.example"},)"
    R"({"host":"mail.old.example.com","user":"sales@b.example","password":"imap-S3cret-second","dest":"sales@b.example"}]})";

// Every regular file below the node's state and the agent's log that holds
// one of the passwords, credentials.enc aside.
std::vector<std::string> leaks(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> files = extra;
  for (const char* top : {"/etc/kelvra", "/var/lib/kelvra", "/run/kelvra"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != "credentials.enc") files.push_back(it->path());
    }
  }
  std::vector<std::string> out;
  for (const std::string& f : files) {
    const std::string text = Slurp(f);
    for (const std::string& p : kPasswords)
      if (text.find(p) != std::string::npos) out.push_back(f + " holds " + p);
  }
  return out;
}

std::vector<std::string> migrations() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/var/lib/kelvra/live-migrations", ec)) out.push_back(e.path());
  return out;
}

class MigrateSource : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Sh("mkdir -p /etc/kelvra/accounts && printf 'username: bob\\n' > /etc/kelvra/accounts/bob.yaml && "
                 "printf 'username: carl\\n' > /etc/kelvra/accounts/carl.yaml")
                  .status,
              0);
    // The shipped program serves the API, not the test-bed one.
    agent.Stop(SIGKILL);
    agent.Start(Kelvctl(), addr, tmp.path() + "/agent.log");
    ASSERT_TRUE(agent.WaitFor("agent listening on", 2)) << Slurp(agent.log);
  }

  // kelvctl with `input` on standard input.
  Ran add(const std::string& args, const std::string& input) {
    const std::string in = tmp.path() + "/stdin";
    Spit(in, input);
    return Sh(Kelvctl() + " migrate source add " + args + " < " + in);
  }
};

TEST_F(MigrateSource, CommandLineRefusalsLeaveNothingBehind) {
  const struct {
    const char* name;
    std::string args, input, err;
  } cases[] = {
      {"empty input", "bob", "", "give the credentials as JSON on stdin, for example:"},
      {"not JSON", "bob", "{ssh:", "the credentials are not valid JSON"},
      {"no service", "bob", "{}", "the credentials name no service"},
      {"SSH without host", "bob", R"({"ssh":{"user":"root","password":"x"}})",
       "the SSH credentials need a host and a user"},
      {"IMAP entry 2 without dest", "bob",
       R"({"imap":[{"host":"h","user":"u","password":"p","dest":"a@b.example"},{"host":"h","user":"u","password":"p"}]})",
       "IMAP entry 2 needs a host, a user and a \"dest\" mailbox on this node"},
      {"unknown account", "nobody", kCredentials, "account \"nobody\" does not exist on this node"},
      {"retain_days too large", "bob --retain-days 106752", kCredentials,
       "retain_days is at most 106751 (about 292 years)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = add(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(migrations().empty());
  }
  EXPECT_EQ(leaks(), std::vector<std::string>{});
}

TEST_F(MigrateSource, CommandLineSealsTheLoginsAndKeepsThemOutOfEveryOtherFile) {
  Ran r = add("bob --label 'Old box' --retain-days 30 --json", kCredentials);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = JSONString(r.out, "id");
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(JSONString(r.out, "host"), "old.example.com");  // the SSH host heads the ladder
  EXPECT_NE(r.out.find("\"has_credentials\": true"), std::string::npos) << r.out;
  for (const std::string& p : kPasswords) EXPECT_EQ(r.out.find(p), std::string::npos) << p;

  const std::string dir = "/var/lib/kelvra/live-migrations/" + id;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/credentials.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir + "/id_ed25519").c_str(), &st), 0);  // SSH was given: a key pair
  ASSERT_EQ(::stat("/etc/kelvra/secrets/live-migration.key", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(leaks(), std::vector<std::string>{});

  // Shown and listed through the same program; another account's migration
  // is refused, and neither the vault nor the record changes.
  Ran show = Sh(Kelvctl() + " migrate source show " + id);
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("info@b.example"), std::string::npos) << show.out;
  const std::string sealed = Slurp(dir + "/credentials.enc"), record = Slurp(dir + "/run.json");
  Ran other = add("carl --id " + id, R"({"ftp":{"host":"h","user":"u","password":"p"}})");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("targets bob, not carl"), std::string::npos) << other.err;
  EXPECT_EQ(Slurp(dir + "/credentials.enc"), sealed);
  EXPECT_EQ(Slurp(dir + "/run.json"), record);
}

TEST_F(MigrateSource, ThroughTheAgentTheTaskRecordHoldsNoPassword) {
  std::string body = R"({"account":"bob","label":"via panel","credentials":")";
  for (char c : kCredentials) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  body += "\"}";
  Ran r = Curl("admin", "POST", "/v1/migrate/sources", {"-H", "Content-Type: application/json", "-d", body});
  ASSERT_NE(r.out.find("\n202"), std::string::npos) << r.out << r.err;
  const std::string task = JSONString(r.out, "task");
  ASSERT_FALSE(task.empty()) << r.out;
  ASSERT_TRUE(WaitState(task, "done")) << Slurp(TasksDir() + "/" + task + ".json") << Slurp(agent.log);
  const std::vector<std::string> made = migrations();
  ASSERT_EQ(made.size(), 1u);
  struct stat st;
  EXPECT_EQ(::stat((made[0] + "/credentials.enc").c_str(), &st), 0);
  // The task's record and log, the migration record and the agent's log
  // hold no password; the task's result names the mailboxes.
  const std::string record = Slurp(TasksDir() + "/" + task + ".json");
  EXPECT_NE(record.find("sales@b.example"), std::string::npos) << record;
  EXPECT_EQ(leaks({agent.log}), std::vector<std::string>{});
  Ran got = Curl("admin", "GET", "/v1/tasks/" + task);
  for (const std::string& p : kPasswords) EXPECT_EQ(got.out.find(p), std::string::npos) << p;
}

}  // namespace
}  // namespace kelvra::e2e
