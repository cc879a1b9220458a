// Test-only: a node with hosting accounts and their domains, for the views
// that confine account users to their own domains. bob owns shop.test,
// carol owns blog.test (reports off), and nobody owns no domain at all.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailsec::testing {

class AccountsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Roles = {"mail", "web"};
    ASSERT_TRUE(node.Save());
    for (const char* name : {"bob", "carol", "nobody"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    domain("shop.test", "bob", "");
    domain("blog.test", "carol", "off");
  }
  static void domain(const std::string& name, const std::string& account, const std::string& reports) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = "local";
    d.MailSec.Reports = reports;
    ASSERT_TRUE(d.Save());
  }
  static opreg::Ctx as(std::string actor) {
    opreg::Ctx c;
    c.Actor = std::move(actor);
    return c;
  }
  // "code/field: message" of a failure, the message of any other error.
  static std::string failure(const base::Error& err) {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
  }

  kelvra::testing::ScopedRoot root_;
};

}  // namespace kelvra::mailsec::testing
