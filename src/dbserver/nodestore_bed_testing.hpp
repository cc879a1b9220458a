// Test-only: what the node store's bed tests share — the shipped kelvctl and
// the test-bed binary inside the bed, and psql as the cluster's superuser.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "dbserver/pgclient_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::dbserver {

class StoreBedTest : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  testing::Bed& bed() { return own_ ? *own_ : testing::Bed::Shared(); }
  // A bed of another image in place of the shared one, for one case.
  void useBed(const std::string& suite) { own_ = std::make_unique<testing::Bed>(suite); }
  testing::BedResult testbed(Strings args) {
    args.insert(args.begin(), {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed"});
    return bed().Exec(args);
  }
  testing::BedResult kelvctl(Strings args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // psql as postgres, tuples only; the answer trimmed.
  std::string super(const std::string& sql, const std::string& db = "postgres") {
    testing::BedResult r = bed().Exec(bedPsqlSuper(bed(), db), sql);
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  }

 private:
  std::unique_ptr<testing::Bed> own_;
};

}  // namespace kelvra::dbserver
