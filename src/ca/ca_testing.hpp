// Test-only: a fresh authority in a temporary directory, whose clock reads
// the fixture's `now`, and the start the ledger and firewall tests give it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/time.hpp"
#include "ca/ca.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ca {

inline const base::Time kNow = base::Time::Unix(1700000000);  // 2023-11-14T22:13:20Z
inline const base::Duration kHour(base::Duration::Hour);

class AuthorityTest : public ::testing::Test {
 protected:
  explicit AuthorityTest(base::Time start) : now(start) {}
  void SetUp() override {
    auto ca = CA::Init(tmp.path() + "/ca", "Kelvra Root");
    ASSERT_TRUE(ca) << ca.error().Message();
    authority = std::move(*ca);
    authority->clock = [this] { return now; };
  }

  testing::TempDir tmp;
  std::unique_ptr<CA> authority;
  base::Time now;
};

}  // namespace kelvra::ca
