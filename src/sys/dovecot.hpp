// Reloading Dovecot and making sure it answers afterwards.
//
// The three hooks are set once at start (tests replace them) and only read
// afterwards, so they need no lock.
#pragma once

#include <functional>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

struct DovecotHooks {
  std::function<base::Error(const Args&)> systemctl;  // default: Systemctl
  std::function<bool()> serves;                      // default: dovecotServes
  std::function<bool()> probe;                       // default: dovecotProbe
};

// The hooks in use; replace members before any work starts.
DovecotHooks& dovecotHooks();

// systemctl reload-or-restart dovecot, then EnsureDovecotServes.
base::Error ReloadDovecot();
// Restarts Dovecot once when it does not answer two probes in a row.
base::Error EnsureDovecotServes();

// Two probes 150 ms apart, both answered.
bool dovecotServes();
// `doveadm service status` within 5 s; yes when doveadm is not installed.
bool dovecotProbe();

}  // namespace kelvra::sys
