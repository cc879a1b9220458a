// Test-only: the account tests run as root in a private mount namespace of
// their own (sandbox_test.cpp), entered once before the first test: overlays
// over /etc, /var, /usr and /run, so useradd, usermod and userdel change copies of
// the user database, and tmpfs over /home, /etc/kelvra, /var/lib/kelvra,
// /run/kelvra and /var/log/journal (testsupport/privnode.hpp). Nothing the tests do reaches the machine's own files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "opreg/ctx.hpp"

namespace kelvra::account::testing {

// Whether the private node is in place; tests that need it skip otherwise,
// with SkipReason() as the message.
bool InPrivateNode();
const std::string& SkipReason();

// A command-line context whose log and warning lines are kept.
struct Collected {
  opreg::Ctx ctx;
  std::vector<std::string> logs, warns;
  Collected() {
    ctx.Actor = "cli";
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warns.push_back(l); };
  }
};

// The permission bits of the path itself (a link's own), 0 when it is missing.
inline mode_t modeOf(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace kelvra::account::testing
