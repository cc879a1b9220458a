#include "app/entry.hpp"

#ifdef KELVRA_TESTBED
#include "opreg/testbed.hpp"
#endif

int main(int argc, char** argv) {
#ifdef KELVRA_TESTBED
  // The test-bed program checks its whole registry at every start.
  return kelvra::app::Main(argc, argv, kelvra::opreg::RunTestbedRegistrations, true);
#else
  return kelvra::app::Main(argc, argv);
#endif
}
