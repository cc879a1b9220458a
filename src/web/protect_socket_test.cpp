// The protected-folder operations and the LiteSpeed cache purge through the
// account socket's server, as account users (a reseller among them) and
// root: what each may reach, the mutations run as tasks of their actor, and
// the passwords passed never in a task record.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "opreg/validator.hpp"
#include "state/domain.hpp"
#include "sys/standin_testing.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/server.hpp"
#include "web/litespeed_ops.hpp"
#include "web/register.hpp"

namespace kelvra::web {
namespace {

// Feeds raw HTTP requests to the account server's serve() as a chosen peer and checks the answers
// and the files left on disk. An operation that answers 202 has become a task: the runner carries
// it out, the store keeps its record, and call() waits for it and fetches that record. So a 200
// may hold a task that failed, while a 403 is refused at the request. The password is one
// distinctive text, so that the task files can be searched for it.
constexpr const char* kPassword = "a secret of the test";

class ProtectSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before every test, but the flag lasts as long as the process, so the operations
    // are registered once.
    static bool registered = false;
    if (!registered) {
      opreg::registerValidators();
      registerProtected();
      registerLiteSpeedOps();
    }
    registered = true;
    testing::FillReconcileSteps();
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: nginx\n");
    for (const auto& [name, account] : {std::pair{"shop.example", "bob"}, std::pair{"kid.example", "kid"}})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/domains/") + name + ".yaml"),
                         std::string("name: ") + name + "\naccount: " + account +
                             "\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    for (const auto& [name, type, owner] : {std::tuple{"bob", "user", ""}, std::tuple{"res", "reseller", ""},
                                            std::tuple{"kid", "user", "res"}}) {
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + name + ".yaml"),
                         base::Sprintf("username: %s\ntype: %s\nowner: %s\nstate: active\n", name, type, owner));
      testing::WriteFile(paths::At(std::string("/home/") + name + "/.keep"), "");
    }
    task::StoreOptions so;
    so.PruneIdempotency = false;
    store_ = std::move(*task::NewStore(paths::At("/var/lib/kelvra/tasks"), so));
    runner_ = std::make_unique<task::Runner>(*store_);
    runner_->Start(ctx_);
    api::Handler h;
    // The handler holds plain pointers to the store and the runner, so both have to exist before
    // it is filled and stay alive while requests are served.
    h.Store = store_.get();
    h.Runner = runner_.get();
    srv_ = std::move(*usersock::NewLocalServer(
        {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, h));
  }
  void TearDown() override {
    // The context is cancelled first, then the runner goes while store_, which it was built on,
    // still exists.
    cancel_();
    runner_.reset();
  }
  // One call as `actor`; a mutation is waited for and its task returned.
  std::pair<int, std::string> call(const std::string& actor, const std::string& op, const std::string& params) {
    // res is given the same "user" as bob; that it is a reseller stands only in its account file.
    usersock::peer who{actor == "root" ? 0u : 1001u, actor, actor == "root" ? "" : "user"};
    // op and params are pasted in unescaped, so params has to be a complete JSON object.
    const std::string body = R"({"op":")" + op + R"(","params":)" + params + R"(,"wait":true})";
    auto [status, out] = ask("POST", "/call", body, who);
    // Anything but 202 is the final answer, such as a list or a 403, and has no task to follow.
    if (status != 202) return {status, out};
    auto n = base::ParseJSON(out);
    const std::string id = n->Find("task")->text;
    store_->Wait(id, base::Duration(10 * base::Duration::Second));
    return ask("GET", "/task/" + id, "", who);
  }
  std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& body,
                                  const usersock::peer& who) {
    http::Peer p;
    p.Transport = who;
    // Content-Length is taken from the body, 0 for the GET; a wrong value would cut the body short
    // or announce more than is sent.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([this](http::Request& r, http::ResponseWriter& w) { srv_->serve(r, w); }, raw, p);
    size_t at = out.find("\r\n\r\n");
    // The status line starts "HTTP/1.1 200": nine characters, then three digits. The body begins
    // after the four characters that end the headers; without them it is returned empty.
    return {std::atoi(out.substr(9, 3).c_str()), at == std::string::npos ? "" : out.substr(at + 4)};
  }
  // Every task record on disk, as one text.
  std::string taskFiles() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(paths::At("/var/lib/kelvra/tasks")))
      if (e.is_regular_file()) all += testing::ReadFile(e.path().string());
    return all;
  }

  testing::ScopedRoot root_;
  // Members are initialised in order of declaration, so the pair has to come before the two taken
  // from it.
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::unique_ptr<task::Store> store_;
  std::unique_ptr<task::Runner> runner_;
  std::unique_ptr<usersock::LocalServer> srv_;
};

TEST_F(ProtectSocket, AccountUsersReachTheirOwnWebsitesOnly) {
  const std::string add = std::string(R"({"domain":"shop.example","path":"/club","user":"amy","password":")") +
                          kPassword + R"("})";
  // bob on kid.example shows both refusals: without an account the task runs and fails, so the
  // answer is 200 with the message inside; naming kid, an account bob does not own, is a 403.
  struct Case {
    std::string actor, op, params;
    int status;
    std::string want;  // a part of the answer
  } cases[] = {
      {"user:bob", "domain.protect.add", add, 200, R"("state": "done")"},
      {"user:bob", "domain.protect.list", "{}", 200, R"("path": "/club")"},
      {"user:bob", "domain.protect.add", R"({"domain":"kid.example","path":"/x"})", 200,
       "there is no website kid.example that belongs to bob"},
      {"user:bob", "domain.protect.add", R"({"domain":"kid.example","path":"/x","account":"kid"})", 403,
       R"(account \"kid\" is not yours)"},
      {"user:res", "domain.protect.add", R"({"domain":"kid.example","path":"/x","account":"kid"})", 200,
       R"("state": "done")"},
      {"user:res", "domain.protect.add", R"({"domain":"shop.example","path":"/y","account":"bob"})", 403,
       R"(account \"bob\" is not yours)"},
      {"user:kid", "domain.protect.list", "{}", 200, R"("domain": "kid.example")"},
      {"user:bob", "domain.protect.user.set",
       std::string(R"({"domain":"shop.example","path":"/club","user":"zed","password":")") + kPassword + R"("})",
       200, R"("state": "done")"},
      {"user:bob", "domain.protect.user.remove", R"({"domain":"shop.example","path":"/club","user":"ZED"})", 200,
       R"("state": "done")"},
      {"root", "domain.protect.remove", R"({"domain":"kid.example","path":"/x"})", 200, R"("state": "done")"},
  };
  // The rows run in order on one state: /club has to exist before zed is granted on it, zed before
  // ZED is removed, and /x comes from res before kid lists it and root takes it away.
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, c.op, c.params);
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_NE(body.find(c.want), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
  }
  auto [status, mine] = call("user:bob", "domain.protect.list", "{}");
  EXPECT_EQ(mine.find("kid.example"), std::string::npos) << mine;
  // The logins reached the password file; the passwords passed no record.
  state::Domain shop{.Name = "shop.example", .Account = "bob"};
  EXPECT_NE(testing::ReadFile(paths::At(shop.HtpasswdPath({.Path = "/club"}))).find("\namy:$2y$10$"),
            std::string::npos);
  // The password went in twice, for amy and for zed; neither task may have kept it.
  EXPECT_EQ(taskFiles().find(kPassword), std::string::npos);
}

// An account user reaches only its own websites' caches (a reseller also
// those of the accounts it names); nothing is touched first.
TEST_F(ProtectSocket, CachePurgeStaysWithinTheCallersAccounts) {
  sys::StandIns standins;
  // A curl that just exits 0 takes the place of the real one for this test.
  standins.Add("curl", "exit 0");
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: litespeed\n");
  const std::string cached = paths::At("/var/lib/kelvra/lscache/kid.example/page");
  testing::WriteFile(cached, "cached");
  struct Case {
    std::string actor, params, want;
  } cases[] = {
      {"user:bob", R"({"domain":"kid.example"})", "kid.example does not belong to bob"},
      {"user:bob", R"({"domain":"shop.example"})", R"("state": "done")"},
      {"user:kid", R"({"domain":"shop.example"})", "shop.example does not belong to kid"},
  };
  // The cached page is kid.example's, so it has to survive all three rows, bob's successful purge
  // of shop.example included.
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, "litespeed.cache.purge", c.params);
    EXPECT_NE(body.find(c.want), std::string::npos) << c.actor << " " << c.params << ": " << body;
    EXPECT_TRUE(std::filesystem::exists(cached)) << c.actor << " " << c.params;
  }
  // A reseller names the account it acts for; without one it acts for its own.
  auto [status, body] = call("user:res", "litespeed.cache.purge", R"({"domain":"kid.example"})");
  EXPECT_NE(body.find("kid.example does not belong to res"), std::string::npos) << body;
  EXPECT_TRUE(std::filesystem::exists(cached));
  // Same reseller and website as before; naming kid is what lets it through. The one file written
  // above gives the count of 1.
  std::tie(status, body) = call("user:res", "litespeed.cache.purge", R"({"domain":"kid.example","account":"kid"})");
  EXPECT_NE(body.find(R"("removed": 1)"), std::string::npos) << body;
  EXPECT_FALSE(std::filesystem::exists(cached));
}

}  // namespace
}  // namespace kelvra::web
