#include "app/entry.hpp"

#ifdef KELVRA_TESTBED
#include "opreg/testbed.hpp"
#endif

int main(int argc, char** argv) {
#ifdef KELVRA_TESTBED
  return kelvra::app::Main(argc, argv, kelvra::opreg::RunTestbedRegistrations);
#else
  return kelvra::app::Main(argc, argv);
#endif
}
