// The program entry: from the program's name and arguments it decides what
// this process is (the restricted login shell, an account-socket client, the
// mail report intake, an operation of the command line or a built-in
// command), registers every operation, refuses an invalid registry with
// status 3 (where it checks it: see Main) and ends with the status of
// whatever ran.
//
// Exit statuses: 0 success (also help and version); 1 an error was printed;
// 2 no arguments or an unknown command; 3 an invalid operation registry;
// anything else a command's own status.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::app {

using Args = std::vector<std::string>;

// The program name is the restricted login shell: its last path element,
// with one leading "-" removed, is "kelvra-shell".
bool IsShellInvocation(std::string_view argv0);

// A word handled by the program itself when no operation takes the line.
struct BuiltinWord {
  std::string_view word;
  base::Error (*run)(const Args& rest);
};
std::span<const BuiltinWord> BuiltinWords();

// Debug builds check the whole registry at every start; optimised ones leave
// that to the tests (the rules a shipped program relies on at once are
// checked at registration).
#ifdef NDEBUG
inline constexpr bool kValidateAtStart = false;
#else
inline constexpr bool kValidateAtStart = true;
#endif

// Runs the program. `extra_registrations` (test-bed only) runs after the
// real registration and before validation; `validate` checks the whole
// registry before any argument is looked at.
int Main(int argc, char** argv, void (*extra_registrations)() = nullptr, bool validate = kValidateAtStart);

}  // namespace kelvra::app
