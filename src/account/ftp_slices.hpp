// FTP sessions in their account's slice.
//
// ProFTPD serves each connection from a fork of its daemon, inside
// proftpd.service; after the login the fork runs as the login's uid, which is
// its account's. PAM plays no part in these virtual logins and nothing ProFTPD
// runs after a login runs as root, so the move into the account's slice is
// made from outside: `kelvctl ftp-slices`, run as root by
// kelvra-ftp-slices.service, which the ftp role renders beside the daemon and
// which starts, stops and restarts with proftpd.service.
//
// The mover wakes when ProFTPD's scoreboard file changes (the daemon writes
// it at every connection, login and command; what it holds is never read),
// looks again shortly after, since a wake can come a moment before the
// session's switch of uid, and otherwise every 15 s. Each pass reads
// proftpd.service's cgroup.procs on the unified hierarchy and, for each
// process whose uids (all of the real, effective, saved and file-system ones
// that are not root) are one uid, whose user is a hosting account of this
// node, moves it into her slice (sys::placeInAccountSlice). The account comes
// from the user database, never from anything the process or the account
// chose. Any other process stays: the daemon (root and proftpd), a connection
// before its login (proftpd), another user's process.
//
// A process is read through a descriptor of its /proc directory, opened after
// its pid was read from the group, and only one still in proftpd.service is
// moved; a process whose account has no slice stays where it is.
//
// The mover is apart from the daemon: when it is down, logins work as they do
// without it and their sessions stay in proftpd.service; started again, its
// first pass moves every session still there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::account {

inline constexpr std::string_view kFTPSliceUnit = "kelvra-ftp-slices.service";
inline constexpr std::string_view kFTPSliceUnitPath = "/etc/systemd/system/kelvra-ftp-slices.service";
// Where the rendered proftpd.conf has the daemon keep its scoreboard.
inline constexpr std::string_view kFTPScoreboard = "/run/proftpd.scoreboard";

// The unit file of the mover.
std::string ftpSliceUnit();
// Writes the mover's unit and has it enabled and running beside a running
// proftpd.service; a failure is only warned about, since the daemon serves
// without it.
void ensureFTPSliceMover(opreg::Ctx& ctx);
// Stops and disables the mover and removes its unit; nothing when it has none.
base::Error removeFTPSliceMover();

// The four user ids of a process: real, effective, saved and file-system.
struct procUIDs {
  uid_t real = 0, effective = 0, saved = 0, fs = 0;
};
// The ids of the "Uid:" line of /proc/<pid>/status; nullopt without one of
// exactly four decimal ids.
std::optional<procUIDs> parseStatusUIDs(std::string_view status);
// The one uid a process runs as: the uid all its ids that are not root
// share. nullopt when every id is root, or two of them differ.
std::optional<uid_t> sessionUID(const procUIDs& ids);

// What one pass did with a session of an account.
struct ftpSessionMove {
  pid_t pid = 0;
  std::string account;
  bool moved = false;  // it is in her slice now
  base::Error err;     // the move failed
};
// One pass over proftpd.service's processes.
std::vector<ftpSessionMove> moveFTPSessions();

// The built-in `ftp-slices`: passes until the process is stopped. Only root
// may run it.
base::Error RunFTPSliceMover();

}  // namespace kelvra::account
