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
// Each pass of the FTP mover also bounds the connections still waiting for
// their login (ftp_waiting.hpp).
//
// The mover is apart from the daemon: when it is down, logins work as they do
// without it and their sessions stay in proftpd.service; started again, its
// first pass moves every session still there.
//
// The same mover serves any daemon whose sessions run as an account's uid
// inside the daemon's own service (a sessionDaemon): the mail role runs one
// for Dovecot, whose IMAP, POP3 and ManageSieve processes run as the
// mailbox's account once logged in. Dovecot writes no file at a login, so
// that mover looks every second; and since Dovecot's shared processes
// (delivery, indexing) borrow an account's uid beside root, only a process
// that holds her uid alone, root given up, is a session there.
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

// A daemon whose sessions the mover places in their accounts' slices.
struct sessionDaemon {
  std::string_view service;     // the daemon's unit, whose group holds the sessions
  std::string_view session;     // what a log line calls one ("ftp session")
  std::string_view wakeFile;    // a file the daemon writes at every login; empty: none
  bool rootKept = false;        // a session may keep root among its ids
  std::string_view moverUnit;   // the mover's unit and its file
  std::string_view moverPath;
  std::string_view command;     // the built-in word the mover runs
  std::string_view description; // the mover unit's
  std::string_view stays;       // what the warning says stays outside while the mover is down
  bool boundsWaiting = false;   // each pass also bounds the connections waiting for their login (ftp_waiting.hpp)
};
inline constexpr sessionDaemon kFTPSessions{
    .service = "proftpd.service",
    .session = "ftp session",
    .wakeFile = kFTPScoreboard,
    .rootKept = true,
    .moverUnit = kFTPSliceUnit,
    .moverPath = kFTPSliceUnitPath,
    .command = "ftp-slices",
    .description = "Kelvra: each FTP session in its account's slice",
    .stays = "FTP sessions",
    .boundsWaiting = true,
};

// The daemon's cgroup.procs: at the top on a cgroup2 host, below /unified on
// a hybrid one. Empty when the daemon has no group (it is not running).
std::string daemonProcs(const sessionDaemon& d);
// A file of a process's /proc directory, whole (the kernel writes it and
// keeps it small); nullopt once the process is gone.
std::optional<std::string> readProcFile(int dir, const char* name);

// The unit file of a daemon's mover.
std::string sliceMoverUnit(const sessionDaemon& d);
std::string ftpSliceUnit();
// Writes the mover's unit and has it enabled and running beside a running
// daemon; a failure is only warned about, since the daemon serves without it.
void ensureSliceMover(const opreg::Ctx& ctx, const sessionDaemon& d);
void ensureFTPSliceMover(opreg::Ctx& ctx);
// Stops and disables the mover and removes its unit; nothing when it has none.
base::Error removeSliceMover(const sessionDaemon& d);
base::Error removeFTPSliceMover();

// The four user ids of a process: real, effective, saved and file-system.
struct procUIDs {
  uid_t real = 0, effective = 0, saved = 0, fs = 0;
};
// The ids of the "Uid:" line of /proc/<pid>/status; nullopt without one of
// exactly four decimal ids.
std::optional<procUIDs> parseStatusUIDs(std::string_view status);
// The one uid a process runs as: the uid all its ids that are not root
// share. nullopt when every id is root, or two of them differ; without
// `rootKept`, also when any of them is root.
std::optional<uid_t> sessionUID(const procUIDs& ids, bool rootKept = true);

// What one pass did with a session of an account.
struct ftpSessionMove {
  pid_t pid = 0;
  std::string account;
  bool moved = false;  // it is in her slice now
  base::Error err;     // the move failed
};
// One pass over the daemon's processes.
std::vector<ftpSessionMove> moveSessions(const sessionDaemon& d);
std::vector<ftpSessionMove> moveFTPSessions();

// A mover's built-in word (`ftp-slices`): passes until the process is
// stopped. Only root may run it.
base::Error RunSliceMover(const sessionDaemon& d);
base::Error RunFTPSliceMover();

}  // namespace kelvra::account
