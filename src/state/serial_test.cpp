/*
 * Feeds serials in many spellings through NormaliseSerial and compares the exact result.
 */
#include "state/serial.hpp"

#include <gtest/gtest.h>

namespace kelvra::state {
namespace {

TEST(NormaliseSerial, Forms) {
  struct Case {
    const char* in;
    // The 0x0x1 row pins that a single prefix is dropped, 10 that trailing zeros stay.
    const char* want;
  } cases[] = {
      {"0X00:AB:CD", "abcd"}, {"ab:cd", "abcd"}, {"abcd", "abcd"}, {"  0xABCD\t", "abcd"},
      {"", "0"},              {"0", "0"},        {"0x", "0"},      {"00:00", "0"},
      {"0x0x1", "x1"},        {"10", "10"},
  };
  for (auto& c : cases) EXPECT_EQ(NormaliseSerial(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvra::state
