// Tests only: the accounts and websites the scope tests of the site and
// application operations share, in the temporary root: bob (shop.test),
// carol (blog.test), the reseller res with its customer cust (cust.test),
// and bobby (bobby.test), whose name begins with bob's. Document roots are
// made; a failure to save fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"

namespace kelvra::state::testing {

inline void SaveScopeAccounts(const std::string& php = "") {
  for (auto [name, type, owner] : {std::tuple{"bob", "user", ""}, {"carol", "user", ""}, {"res", "reseller", ""},
                                   {"cust", "user", "res"}, {"bobby", "user", ""}}) {
    Account a;
    a.Username = name;
    a.Type = type;
    a.Owner = owner;
    EXPECT_TRUE(a.Save()) << name;
  }
  for (auto [name, account] : {std::pair{"shop.test", "bob"}, {"blog.test", "carol"}, {"cust.test", "cust"},
                               {"bobby.test", "bobby"}}) {
    Domain d;
    d.Name = name;
    d.Account = account;
    d.PHP = php;
    EXPECT_TRUE(d.Save()) << name;
    std::filesystem::create_directories(paths::At(d.Docroot()));
  }
}

}  // namespace kelvra::state::testing
