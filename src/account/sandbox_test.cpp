// Enters the private node of account_testing.hpp before the first test.
#include <gtest/gtest.h>

#include "account/account_testing.hpp"
#include "testsupport/privnode.hpp"

namespace kelvra::account::testing {

namespace {

bool entered = false;
std::string reason = "not set up";

class PrivateNode : public ::testing::Environment {
 public:
  void SetUp() override { entered = kelvra::testing::EnterPrivateNode({}, reason); }
};

[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new PrivateNode);

}  // namespace

bool InPrivateNode() { return entered; }
const std::string& SkipReason() { return reason; }

}  // namespace kelvra::account::testing
