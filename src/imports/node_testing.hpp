// Test-only: a node the import pipelines can plan onto, under the test's
// root.
#pragma once

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

// PHP builds of the node's own kind: 8.2 from the distribution, 8.4 built
// by the node.
inline void installPHP() {
  WriteFile(paths::At("/usr/sbin/php-fpm8.2"), "");
  WriteFile(paths::At("/opt/kelvra/php/84/sbin/php-fpm"), "");
}

// A node record with a PHP default, saved under the test root.
inline state::NodeState savedNode() {
  state::NodeState node;
  node.Hostname = "node.example";
  node.DefaultPHP = "82";
  node.Webserver = "nginx";
  node.IPv4 = "203.0.113.9";
  EXPECT_TRUE(node.Save().has_value());
  return node;
}

}  // namespace kelvra::testing
