// The account socket's scope step over every operation an account user may
// run, taken from the registry as the program registers it: an operation
// that lands later with the role "user" is in the table without a line here.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "app/registration.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/server.hpp"

namespace kelvra::app {
namespace {

bool takesAccount(const opreg::Op& op) {
  auto fields = op.Fields();
  return fields && std::any_of(fields->begin(), fields->end(), [](const opreg::Field& f) { return f.Name == "account"; });
}

class AccountSocketScope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    opreg::ResetRegistryForTesting();
    RegisterAll();
  }
  void SetUp() override {
    // Prefix-related names, and a reseller with an account of its own.
    for (auto [name, type, owner] : {std::tuple{"ali", "user", ""}, std::tuple{"alice", "user", ""},
                                     std::tuple{"res", "reseller", ""}, std::tuple{"kid", "user", "res"}})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + name + ".yaml"),
                         base::Sprintf("username: %s\ntype: %s\nowner: %s\nstate: active\n", name, type, owner));
    for (const opreg::Op* op : opreg::Ops())
      if (std::find(op->Roles.begin(), op->Roles.end(), "user") != op->Roles.end()) userOps.push_back(op);
    auto srv = usersock::NewLocalServer({paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer,
                                         usersock::scopeParams},
                                        api::Handler{});
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }

  // One call on the socket as the account user `name`: status and body.
  std::pair<int, std::string> call(const std::string& name, const std::string& body) {
    http::Peer p;
    p.Transport = usersock::peer{64101, "user:" + name, "user"};
    std::string raw = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([this](http::Request& r, http::ResponseWriter& w) { server->serve(r, w); }, raw, p);
    size_t at = out.find("\r\n\r\n");
    return {std::atoi(out.substr(9, 3).c_str()), at == std::string::npos ? "" : out.substr(at + 4)};
  }

  testing::ScopedRoot root;
  std::vector<const opreg::Op*> userOps;
  std::unique_ptr<usersock::LocalServer> server;
};

// Without an account every such operation gets the caller's own, so no
// handler ever sees an account user's call that names nobody (and lists
// everyone); a reseller reaches the accounts it owns; the rest pass as given.
TEST_F(AccountSocketScope, EveryUserOperationGetsTheCallersOwnAccount) {
  // The table is the registry's: the operations of this issue's attacks are in it.
  for (const char* name : {"db.user.list", "db.user.add", "cron.list", "ftp.list"})
    EXPECT_NE(std::find(userOps.begin(), userOps.end(), opreg::Lookup(name)), userOps.end()) << name;
  size_t taking = 0;
  for (const opreg::Op* op : userOps) {
    const bool takes = takesAccount(*op);
    taking += takes;
    if (takes) {
      auto fields = *op->Fields();
      auto f = std::find_if(fields.begin(), fields.end(), [](auto& x) { return x.Name == "account"; });
      EXPECT_EQ(f->Kind, base::Kind::String) << op->Name << ": an account is named by a text";
    }
    struct Case {
      std::string actor;
      std::optional<std::string> account;  // none: not given
      std::string want;                    // what the handler gets; "" for none
    } cases[] = {
        {"user:ali", std::nullopt, "ali"}, {"user:ali", "", "ali"},      {"user:ali", "  ", "ali"},
        {"user:ali", " ali ", "ali"},      {"user:res", "kid", "kid"},    {"user:res", std::nullopt, "res"},
    };
    for (const Case& c : cases) {
      if (c.account && !takes) continue;  // the socket refuses an unknown parameter before this step
      cli::Values values{{"other", "kept"}};
      cli::Given given{"other"};
      if (c.account) values["account"] = *c.account, given.insert("account");
      base::Error e = usersock::scopeParams(c.actor, *op, values, given);
      ASSERT_FALSE(e) << op->Name << " as " << c.actor << ": " << e.Message();
      EXPECT_EQ(values["other"], "kept") << op->Name;
      if (takes) {
        EXPECT_EQ(values["account"], c.want) << op->Name << " as " << c.actor;
        EXPECT_TRUE(given.count("account")) << op->Name;
      } else {
        EXPECT_FALSE(values.count("account")) << op->Name << " takes no account and gets none";
      }
    }
  }
  EXPECT_GT(taking, userOps.size() / 2) << "most operations of an account user take its account";
}

// Somebody else's account, named on the socket, is refused before anything
// binds or runs, for every operation: 403 for one that takes an account, the
// unknown parameter for one that does not.
TEST_F(AccountSocketScope, EveryUserOperationRefusesAnotherAccount) {
  struct Case {
    std::string caller, named;
  } cases[] = {{"ali", "alice"}, {"alice", "ali"}, {"ali", "al"}, {"kid", "res"}, {"res", "ali"}, {"ali", "../alice"}};
  for (const opreg::Op* op : userOps) {
    const bool takes = takesAccount(*op);
    for (const Case& c : cases) {
      auto [status, body] =
          call(c.caller, base::Sprintf(R"({"op":"%s","params":{"account":"%s"}})", op->Name, c.named));
      auto n = base::ParseJSON(body);
      ASSERT_TRUE(n && n->Find("error")) << op->Name << ": " << body;
      const base::Node& err = *n->Find("error");
      if (takes) {
        EXPECT_EQ(status, 403) << op->Name << " for " << c.caller << ": " << body;
        EXPECT_EQ(err.Find("code")->text, "forbidden") << op->Name;
        EXPECT_EQ(err.Find("field")->text, "account") << op->Name;
        EXPECT_EQ(err.Find("message")->text, base::Sprintf("account %q is not yours", c.named)) << op->Name;
      } else {
        EXPECT_EQ(status, 400) << op->Name << ": " << body;
        EXPECT_EQ(err.Find("code")->text, "unknown_parameter") << op->Name;
      }
    }
  }
}

}  // namespace
}  // namespace kelvra::app
