// Test-only operations open to hosting-account users, for driving the
// account socket from the test-bed binary:
//   testbed.user.show    read,     "testbed user show [--account A]": who asked, for which account
//   testbed.user.change  mutation, "testbed user change [--account A] [--n N]": logs N lines and a warning
//   testbed.user.admin   read for administrators only, "testbed user admin"
// registered only when KELVCTL_TESTBED_USER is set.
#include <cstdlib>
#include <string>

#include "base/fmt.hpp"
#include "base/record.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::usersock {

namespace {

struct UserTestParams {
  std::string Account;
  int64_t N = 0;
};
KV_RECORD(UserTestParams, KV_FIELD(Account, R"(json:"account" cli:"account")"), KV_FIELD(N, R"(json:"n" cli:"n")"));

struct UserTestResult {
  std::string Actor;
  std::string Account;
  int64_t N = 0;
  std::string Text() const { return base::Sprintf("%s changed %s (%d)", Actor, Account, N); }
};
KV_RECORD(UserTestResult, KV_FIELD(Actor, R"(json:"actor")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(N, R"(json:"n")"));

struct UserTestView {
  std::string Actor;
  std::string Account;
};
KV_RECORD(UserTestView, KV_FIELD(Actor, R"(json:"actor")"), KV_FIELD(Account, R"(json:"account")"));

// Only with KELVCTL_TESTBED_USER set, so other tests see the usual usage.
void registerUserTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_USER"); !on || !*on) return;
  opreg::Register<UserTestParams, UserTestView>(
      opreg::Op{.Name = "testbed.user.show", .Summary = "Show who asked", .Method = "GET", .Path = "/v1/testbed/user",
                .CLI = "testbed user show", .Roles = {"user"}},
      [](opreg::Ctx& c, const UserTestParams& p) -> base::Result<UserTestView> { return UserTestView{c.Actor, p.Account}; });
  opreg::Register<UserTestParams, UserTestResult>(
      opreg::Op{.Name = "testbed.user.change", .Summary = "Change something for an account", .Method = "POST",
                .Path = "/v1/testbed/user/change", .CLI = "testbed user change", .Mutates = true, .Roles = {"user"}},
      [](opreg::Ctx& c, const UserTestParams& p) -> base::Result<UserTestResult> {
        for (int64_t i = 0; i < p.N; i++) c.Logf("step %d", i + 1);
        c.Warnf("warning: nothing really changed");
        return UserTestResult{c.Actor, p.Account, p.N};
      });
  opreg::Register<UserTestParams, UserTestView>(
      opreg::Op{.Name = "testbed.user.admin", .Summary = "Administrators only", .Method = "GET",
                .Path = "/v1/testbed/user/admin", .CLI = "testbed user admin"},
      [](opreg::Ctx& c, const UserTestParams& p) -> base::Result<UserTestView> { return UserTestView{c.Actor, p.Account}; });
}

const opreg::TestbedRegistration reg("usersock", registerUserTestOps);

}  // namespace

}  // namespace kelvra::usersock
