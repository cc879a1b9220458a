// Reloading Dovecot and making sure it answers afterwards, and the
// listeners systemd holds for it across its restarts.
//
// The three hooks are set once at start (tests replace them) and only read
// afterwards, so they need no lock.
#pragma once

#include <functional>
#include <string_view>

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

// ManageSieve's port, 4190, is above 1024: any local user could bind it
// while Dovecot is down and take every sieve client's login. systemd holds
// it instead, in dovecot.socket, which the distribution ships for IMAP and
// which hands Dovecot its listeners: a drop-in adds 4190 on both families
// (the socket binds them apart, as Dovecot's "listen = *, ::" asks).
inline constexpr std::string_view kDovecotSocketDropIn = "/etc/systemd/system/dovecot.socket.d/kelvra.conf";
// What HoldDovecotListeners found or did.
enum class DovecotSocket {
  Holding,   // the socket ran with its drop-in already
  TookOver,  // Dovecot was stopped and the socket (re)started
  Missing,   // no socket unit (Debian and Ubuntu ship one): nothing done
};
// Writes the drop-in; when the socket does not run yet or its drop-in
// changed, stops Dovecot (which holds those ports itself until then),
// enables the socket and (re)starts it; the caller starts Dovecot after.
// A socket that cannot take a port names who holds it.
base::Result<DovecotSocket> HoldDovecotListeners();

// Two probes 150 ms apart, both answered.
bool dovecotServes();
// `doveadm service status` within 5 s; yes when doveadm is not installed.
bool dovecotProbe();

}  // namespace kelvra::sys
