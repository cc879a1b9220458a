// Test-only: the account tests run as root in a private mount namespace of
// their own (sandbox_test.cpp), entered once before the first test: overlays
// over /etc and /var, so useradd, usermod and userdel change copies of the
// user database, and tmpfs over /home, /etc/kelvra, /var/lib/kelvra and
// /var/log/journal. Nothing the tests do reaches the machine's own files.
#pragma once

#include <string>

namespace kelvra::account::testing {

// Whether the private node is in place; tests that need it skip otherwise,
// with SkipReason() as the message.
bool InPrivateNode();
const std::string& SkipReason();

}  // namespace kelvra::account::testing
