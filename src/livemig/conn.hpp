// Reaching the source server: the tools the node needs (installed on
// demand), the migration's own SSH key pair and its installation on the
// source, the SSH transport, lftp command files, bounded runs of local tools
// and the source's MySQL port.
//
// No value from the credentials or the source reaches a tool as an option or
// a command of its own: SSH user and host are checked as one `[user@]host`
// before any process starts and follow "--"; every value in an lftp command
// file is escaped byte by byte, and one holding a line break or NUL is
// refused; passwords travel in SSHPASS, MYSQL_PWD or a 0600 file that exists
// only while the tool runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "imports/ssh.hpp"
#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "opreg/ctx.hpp"
#include "sys/process.hpp"

namespace kelvra::livemig {

struct liveTool {
  std::string_view command;
  std::string_view package;
  std::string_view purpose;
  // Whether the command is on the search path.
  bool have() const;
};
extern const liveTool kToolSSHPass, kToolLFTP, kToolMySQL, kToolRsync, kToolDoveadm, kToolImapsync;

// Nothing when the command is there or apt-get installed it; else
// tool_missing.
base::Error ensureTool(const opreg::Ctx* ctx, const liveTool& tool);

struct liveKeys {
  std::string privatePath;
  std::string publicLine;  // "ssh-ed25519 AAAA... kelvra-migration <id>"
};

// The migration's Ed25519 key pair (id_ed25519 and id_ed25519.pub in its
// directory); made afresh when the public half cannot be read or the private
// key is missing. The look and the making happen under the migration's lock,
// so two first uses at once make one pair.
base::Result<liveKeys> liveKeypair(const LiveMigration& m);

// The SHA-256 fingerprint of a public key file; empty when ssh-keygen fails.
std::string keyFingerprint(const std::string& pubPath);

// The SSH transport for the credentials: their user@host (checked), port and
// the migration's key, which is written from the credentials' private key
// when no key file exists. no_credentials on "ssh" without SSH credentials
// or a usable key.
base::Result<imports::importSSH> liveSSH(const LiveMigration& m, liveCredentials& creds);
// The transport of the credentials' SSH login with the migration's key
// file (as the vault set it); no_credentials on "ssh" without a login.
base::Result<imports::importSSH> liveSSHFor(const liveCredentials& creds);
// The known-hosts file of the migration's source, in its directory: every
// ssh of the migration trusts the keys recorded there and nothing else.
std::string liveKnownHosts(std::string_view id);
// The target user@host of SSH credentials, checked as imports does
// (invalid_parameter on "ssh" when it is not one).
base::Result<std::string> liveSSHTarget(const liveSSHCredential& ssh);

// Appends the public key line to the source login's authorized_keys once,
// logging in with the SSH password (through sshpass, in SSHPASS).
base::Error installSourceKey(const opreg::Ctx* ctx, const LiveMigration& m, const liveCredentials& creds,
                             std::string_view publicKey);
// The explanation for a source that offered public keys only; else empty.
std::string sourceRefusedPasswords(std::string_view firstLine, std::string_view publicKey);

// The value with a backslash before every byte but letters, digits and
// `._-/@:+=%~^`; invalid_parameter on `field` when it holds CR, LF or NUL.
base::Result<std::string> lftpQuote(std::string_view v, std::string_view field);
// A path for an lftp command: quoted, and "./" before a relative one that
// begins with "-".
base::Result<std::string> lftpPath(std::string_view path, std::string_view field);
// A new lftp-*.cmd in `dir` (0600 before a byte is written): the TLS
// settings, the retry settings, the open line and `commands`, then "bye".
base::Result<std::string> lftpScript(const std::string& dir, const liveFTPCredential& ftp,
                                     std::string_view commands);

struct ToolRun {
  std::string out;
  base::Error err;
};
// Who runs lftp: root by default; with uid set, that user and group (no
// supplementary groups), reading the command file on its standard input.
// Either way it reads no rc file of a home and gets sys::ToolEnv alone.
struct lftpRunAs {
  int uid = -1;
  int gid = -1;
  std::string user;  // the account's name
};
// lftp on a command file in the migration's directory, removed on every
// way out; the output joined and redacted.
ToolRun runLFTP(const opreg::Ctx* ctx, const liveCredentials& creds, const std::string& dir,
                std::string_view commands, base::Duration limit, const lftpRunAs& as = {});

struct Captured2 {
  std::string out, errout;
  base::Error err;
  int exitCode = 0;  // -1 for a signal or a kill at the limit
};
// Runs the command (program, arguments, environment, input as set; its
// output settings are the function's) in a process group of its own. At the
// limit the group gets SIGTERM, 5 seconds later SIGKILL, and the pipes are
// waited for at most 5 seconds more; the error is then "timed out after
// <limit>". With `asUser` (an account's name; the command names her uid
// and gid) it runs as every program of hers runs (sys::runAsAccountUser:
// in her slice, and in her cage on a node that isolates accounts), and the
// limit ends it at once.
Captured2 liveCapture(sys::Command cmd, base::Duration limit, const std::string& asUser = {});
// liveCapture, standard error after standard output (a newline between them
// when the output does not end in one).
ToolRun runWithTimeout(sys::Command cmd, base::Duration limit, const std::string& asUser = {});

// --host H --protocol TCP --user U [--port P]; never the password.
std::vector<std::string> remoteMySQLArgs(const liveMySQLCredential& c);
// mysql -N -B -e <query> against the source's port, within 60 seconds;
// no_credentials or source_unreachable on "mysql".
base::Result<std::string> sourceMySQLQuery(const liveCredentials& creds, std::string_view query);

}  // namespace kelvra::livemig
