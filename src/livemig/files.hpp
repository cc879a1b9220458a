// The files pass of a live migration: one directory tree from the live
// source into a directory under the account's home, over rsync through the
// migration's SSH login or over FTP through lftp, as the body of a "files"
// step. Only the final pass may delete.
//
// The destination is opened beneath the home one component at a time
// without following a link. rsync writes into that very directory (handed
// to it as its standard input and named /proc/self/fd/0), so a link the
// account puts on the way leads nowhere, and it never makes device nodes or
// named pipes here, whatever the source sends. lftp runs as the account, so
// no name the FTP server sends can make it write where the account could
// not. What arrives is given to the account afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "livemig/step.hpp"

namespace kelvra::livemig {

struct liveFilesJob {
  std::string Source;     // absolute, on the source
  std::string Dest;       // absolute, under the account's home (liveDest)
  std::string Pass;       // "initial", "delta" or "final"
  std::string Transport;  // "auto" (or empty), "rsync" or "ftp"
  std::string BWLimit;    // rsync's notation: KiB/s, or with K, M or G
  int64_t Parallel = 0;   // FTP transfers at once; below 1: 4
  bool Hardlinks = false;
  bool Compress = false;
  bool Delete = false;  // final pass only
  bool Perms = false;   // 755/644 afterwards (always over FTP)
  std::vector<std::string> Excludes;
  base::Duration Timeout{14400 * base::Duration::Second};
  bool DryRun = false;
};

inline constexpr const char* kPartialDir = ".kelvra-rsync-partial";

base::Error syncFiles(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                      LiveStepResult& result, const liveFilesJob& job);
// The two transports; `destFd` is the opened destination.
base::Error rsyncPass(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                      LiveStepResult& result, const liveFilesJob& job, int destFd);
base::Error lftpPass(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& result, const liveFilesJob& job, int destFd);
// The rsync arguments in their order, the destination written as `dest`.
base::Result<std::vector<std::string>> rsyncArgs(const liveFilesJob& job, const state::Account& account,
                                                 const imports::importSSH& ssh, bool sudo, std::string_view dest);

// Whether some .kelvra-rsync-partial directory under dir holds an entry.
bool hasPartialData(std::string_view dir);
std::map<std::string, int64_t> parseRsyncStats(std::string_view output);
// The names rsync's output says were not copied (the quoted name of each
// "rsync: ..." complaint and of each "file has vanished: ..." line), each
// once, in its order; a name on the receiving side, which rsync gives below
// the descriptor it wrote through, by its path below `dest` in the home.
std::vector<std::string> rsyncNotCopied(std::string_view output, std::string_view dest);
// At most `n` of the names, then "and <k> more": "a, b and 3 more".
std::string someNames(const std::vector<std::string>& names, size_t n);
int64_t firstNumber(std::string_view line);
// Bytes per second for lftp; "0" (no limit) for what does not parse.
std::string lftpBWLimit(std::string_view limit);
std::map<std::string, int64_t> parseLFTPStats(std::string_view output);
int64_t countBefore(std::string_view line, std::string_view word);
// 0 without error; -1 for a signal, a kill at the limit or no child's exit;
// else the exit status.
int exitCode(const base::Error& err);
// The last n non-blank lines joined by " | ".
std::string liveTail(std::string_view output, int n);

}  // namespace kelvra::livemig
