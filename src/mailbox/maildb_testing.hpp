// Test-only: the mail database made ready where its engine has only just
// been started, so the first connections may still be refused.
#pragma once

#include <unistd.h>

#include "base/error.hpp"
#include "mailbox/schema.hpp"

namespace kelvra::mailbox {

// mailDBEnsure, tried again every 200 ms for up to ten seconds; the last
// error when it never succeeds.
inline base::Error mailDBEnsureSoon() {
  base::Error err = mailDBEnsure();
  for (int i = 0; i < 50 && err; i++) {
    ::usleep(200000);
    err = mailDBEnsure();
  }
  return err;
}

}  // namespace kelvra::mailbox
