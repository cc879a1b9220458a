#include "app/entry.hpp"

#ifdef KELVRA_TESTBED
#include "opreg/testbed.hpp"
#endif

#ifdef KELVRA_UBSAN_HALT
#include <cstdlib>

// An UndefinedBehaviorSanitizer build stops at its first report, and says
// where, also where the environment is not the test run's own: a unit under a
// test bed's systemd, a command run in a bed's clean environment.
// UBSAN_OPTIONS, when set, still decides. It is handed over from here too:
// UBSan sets itself up at its first report and reads the variable from
// /proc/self/environ then, which a process out of descriptors cannot open,
// so it would stop such a process whatever the variable said (getenv needs
// no descriptor).
extern "C" const char* __ubsan_default_options() {
  const char* set = std::getenv("UBSAN_OPTIONS");
  return set ? set : "halt_on_error=1:print_stacktrace=1";
}
#endif

int main(int argc, char** argv) {
#ifdef KELVRA_TESTBED
  // The test-bed program checks its whole registry at every start.
  return kelvra::app::Main(argc, argv, kelvra::opreg::RunTestbedRegistrations, true);
#else
  return kelvra::app::Main(argc, argv);
#endif
}
