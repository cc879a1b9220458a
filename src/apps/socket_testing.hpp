// Test-only: operations called through the account socket's server, each
// with the status it must answer, a text its body must hold and one it must
// not.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usersock/caller_testing.hpp"

namespace kelvra::apps::testing {

struct SocketCase {
  std::string actor, op, params;
  int status;
  std::string has, lacks;
};

inline void ExpectSocketCases(const std::vector<SocketCase>& cases) {
  usersock::testing::SocketCaller socket;
  for (const SocketCase& c : cases) {
    auto [status, body] = socket.call(c.actor, c.op, c.params);
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_EQ(body.find(c.lacks), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
  }
}

}  // namespace kelvra::apps::testing
