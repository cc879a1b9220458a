#include "app/entry.hpp"

#ifdef KELVRA_TESTBED
#include "opreg/testbed.hpp"
#endif

#ifdef KELVRA_UBSAN_HALT
// An UndefinedBehaviorSanitizer build stops at its first report, and says
// where, also where the environment is not the test run's own: a unit under a
// test bed's systemd, a command run in a bed's clean environment.
// UBSAN_OPTIONS, when set, still decides.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
#endif

int main(int argc, char** argv) {
#ifdef KELVRA_TESTBED
  // The test-bed program checks its whole registry at every start.
  return kelvra::app::Main(argc, argv, kelvra::opreg::RunTestbedRegistrations, true);
#else
  return kelvra::app::Main(argc, argv);
#endif
}
