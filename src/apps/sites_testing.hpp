// Test-only, for the unit tests of the operations over installations: the
// scope accounts' websites (state/scope_testing.hpp) made ready for
// installations to open on them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "state/scope_testing.hpp"

namespace kelvra::apps::testing {

// The node record (nginx), the scope accounts and their websites on the PHP
// series, and that series' build: what opening their installations needs.
inline void SaveScopeSites(const std::string& php) {
  state::NodeState node;
  node.Hostname = "node1.host.test";
  node.Webserver = "nginx";
  ASSERT_TRUE(node.Save());
  state::testing::SaveScopeAccounts(php);
  for (const std::string& f : {"/opt/kelvra/php/" + php + "/sbin/php-fpm", "/opt/kelvra/php/" + php + "/bin/php"}) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(paths::At(f)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(paths::At(f), "", 0755, {.sync = false}));
  }
}

}  // namespace kelvra::apps::testing
