// Test-only registrations for the test-bed binary.
//
// A *_testbed.cpp file adds its operations with a static registrar:
//
//   static const opreg::TestbedRegistration reg("sleep", [] { opreg::Register<...>(...); });
//
// The test-bed binary links every test-bed library whole and runs the
// registrations after the real ones, sorted by name. The shipped program links
// none of this.
#pragma once

#include <string_view>

namespace kelvra::opreg {

struct TestbedRegistration {
  TestbedRegistration(std::string_view name, void (*fn)());
};

// Runs every test-bed registration, in name order.
void RunTestbedRegistrations();

}  // namespace kelvra::opreg
