// Every run of restic against the node's repository: the environment it
// gets (the backup secrets file, the repository with the REST login folded
// in, the cache directory, a CA bundle), the target's fixed options, the two
// runners, the repository's creation, the snapshot list and tagged backups.
//
// Each call starts one restic and waits for it; there is no lock here.
// Restic's own repository lock guards the repository against other runs.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

inline constexpr const char* kResticCache = "/var/cache/kelvra/restic";

// One entry of "restic snapshots --json".
struct resticSnapshot {
  std::string ID;
  std::string ShortID;
  base::Time Time;
  std::string Hostname;
  std::vector<std::string> Tags;
  std::vector<std::string> Paths;
  // ShortID, or the first 8 characters of ID when restic gave none.
  std::string Short() const;
};

// A path restic could not read in a backup, and why where it said.
struct resticUnread {
  std::string path;
  std::string cause;
};

// Restic's summary message of a backup.
struct resticSummary {
  std::string MessageType;
  std::string SnapshotID;
  int64_t TotalFiles = 0;
  int64_t TotalBytes = 0;
  int64_t DataAdded = 0;
  int64_t FilesNew = 0;
  double TotalDuration = 0;
  bool DryRunSkipped = false;
  std::string SnapshotIDShort;  // not filled here
  // What restic could not read (a file that vanished, a path past
  // PATH_MAX): it saves the snapshot without them and exits 3. The first
  // kUnreadNamed paths, with restic's cause where it gave one, and the count.
  std::vector<resticUnread> Unread;
  int64_t UnreadCount = 0;
};
inline constexpr size_t kUnreadNamed = 10;

// The environment restic runs in: the program's own, every setting of the
// secrets file, then RESTIC_REPOSITORY, RESTIC_CACHE_DIR and, for a REST
// target with a CA bundle, RESTIC_CACERT; each name once, the later one
// winning. not_configured when the settings form no repository, the secrets
// file cannot be read or it has no RESTIC_PASSWORD.
base::Result<std::vector<std::string>> resticEnv(const state::BackupConfig& b);
// "rest:<scheme><user>[:<password>]@<rest>" with the login of
// KELVRA_REST_USER and KELVRA_REST_PASSWORD, each escaped as a URL query
// component; unchanged without a user or an http(s) scheme.
std::string restRepoWithCredentials(std::string_view repo, const std::map<std::string, std::string>& values);
// The caller's arguments with the target's fixed options in front: the ssh
// options of an sftp target ("sftp.args"; a restic older than 0.15 takes
// them as the whole "sftp.command"); for a REST target with a CA bundle, the
// bundle as --cacert to a restic older than 0.16, which reads no
// RESTIC_CACERT.
std::vector<std::string> resticArgs(const state::BackupConfig& b, const std::vector<std::string>& args);

// What a restic run printed, beside its error: "restic <first argument>:
// <run error>\n<standard error, trimmed>", or resticEnv's failure unchanged.
struct ResticRun {
  std::string out;
  base::Error err;
  int status = 0;      // restic's exit status (-1: it did not exit)
  std::string errout;  // its standard error, URLs' logins hidden
  bool timedOut = false;  // ended at its deadline
  bool idled = false;     // ended once its output stood still past its bound
};
ResticRun restic(const state::BackupConfig& b, const std::vector<std::string>& args);
// The same with standard output written into `fd`, never held in memory.
base::Error resticStream(const state::BackupConfig& b, int fd, const std::vector<std::string>& args);
// The same with standard output handed to `sink` piece by piece as it
// arrives (pieces end anywhere, not at line ends).
base::Error resticSink(const state::BackupConfig& b, const std::function<void(std::string_view)>& sink,
                       const std::vector<std::string>& args);

// The same with standard output handed to `line` one line at a time,
// without its line feed; a line longer than kResticLineMax is passed over.
// With a deadline, restic is killed when it passes and the run fails.
inline constexpr size_t kResticLineMax = 1 << 20;
base::Error resticLines(const state::BackupConfig& b, const std::function<void(std::string_view)>& line,
                        const std::vector<std::string>& args,
                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// "restic unlock", which removes only the locks of runs that are gone:
// whether it removed one.
base::Result<bool> unlockStale(const state::BackupConfig& b);

// Indexes the packs a stopped backup uploaded and left without an index
// ("restic repair index", "rebuild-index" before restic 0.16: it reads the
// headers of the packs no index names and writes the index anew), so the
// next backup finds their data in the repository and uploads none of it
// again. It takes the repository's exclusive lock for as long as it runs;
// killed at `deadline`.
base::Error indexStoppedBackup(const state::BackupConfig& b, std::chrono::steady_clock::time_point deadline);

// Whether "restic cat config" finds a repository; a failure that does not
// say the repository is missing (a refused connection, a wrong password)
// is an error.
base::Result<bool> repoExists(const state::BackupConfig& b);
// Creates the repository when it is missing; whether it did.
base::Result<bool> ensureRepo(opreg::Ctx& ctx, const state::BackupConfig& b);

// Tests only: while set, called with restic's environment each time a
// `restic init` of this program (ensureRepo, the destination check's --init)
// has made a repository, before the program goes on with it. Set and cleared
// while no restic runs; the shipped program never sets it.
using RepositoryMadeHook = std::function<void(const std::vector<std::string>& env)>;
void SetRepositoryMadeHookForTesting(RepositoryMadeHook hook);
// Calls that hook when it is set.
void repositoryMade(const std::vector<std::string>& env);

// The snapshots carrying any of the tags (every snapshot without tags),
// oldest first.
base::Result<std::vector<resticSnapshot>> snapshots(const state::BackupConfig& b,
                                                    const std::vector<std::string>& tags);
// A regular file a running restic holds open: its status, and the path
// its descriptor leads to now (as the kernel names it, a file removed since
// at the name it had; empty when it could not be told).
struct resticOpen {
  struct stat st {};
  std::string path;
  resticOpen() = default;
  resticOpen(const struct stat& s, std::string p = {}) : st(s), path(std::move(p)) {}  // NOLINT: a status alone will do
};
// What a running backup is doing, at one of restic's status messages: the
// files it says it is reading, each regular file its process holds open
// (through /proc/<pid>/fd: the files themselves, whatever name they have
// now), its counts of files and bytes done, and the paths its threads wait
// to open on someone else's hold: a FIFO whose writer never comes, a file
// whose lease its holder keeps (restic reads only regular files, and never
// one such).
struct resticProgress {
  std::vector<std::string> CurrentFiles;
  std::vector<resticOpen> Open;
  int64_t FilesDone = 0;
  int64_t BytesDone = 0;
  std::vector<std::string> Held;
};
// Sees each progress report of a backup (four a second); true stops it.
using resticWatch = std::function<bool(const resticProgress&)>;
// How long a stopped restic has to remove its lock and exit before it is
// killed.
inline constexpr base::Duration kResticStopGrace{30LL * 1000000000LL};
// The cause of a backup its watch stopped.
extern const base::Error ErrResticStopped;

// The bounds of a backup's run: its whole time, and how long its progress
// (the files and the bytes it has done) may stand still. Zero: no such
// bound. A restic that reports nothing at all is killed once it has been
// silent past the idle bound and the stop's grace.
struct resticBounds {
  base::Duration time{0};
  base::Duration idle{0};
};
// A backup's bounds judged at each of its progress reports.
class resticPace {
 public:
  resticPace(const resticBounds& b, std::chrono::steady_clock::time_point start);
  // Why the run is past a bound at `now`, with the files and bytes it has
  // done so far: "it ran past <time>" or "it made no progress for <idle>";
  // empty within both.
  std::string Past(int64_t files, int64_t bytes, std::chrono::steady_clock::time_point now);

 private:
  resticBounds b_;
  std::chrono::steady_clock::time_point start_, moved_;
  int64_t files_ = -1, bytes_ = -1;
};
// Where a backup was when a bound ended it: why, and the files it was in
// (those its threads were opening, else those its last report named).
struct resticStall {
  std::string why;
  std::vector<std::string> files;
};
// The cause of a backup a bound ended.
extern const base::Error ErrResticStalled;

// "restic backup --json" of the paths with the tags and excludes (and the
// patterns of `excludeFile`, one a line, when given). The summary is filled
// as far as restic reported it, also when the run failed; its SnapshotID is
// cut to 8 characters. Without a dry run, a run that reports no snapshot id
// fails. Exit status 3 with a snapshot saved (or a dry run) is no failure:
// what restic could not read is in the summary's Unread. A run its `watch`
// stopped before it saved a snapshot fails with ErrResticStopped; one past
// its `bounds` with ErrResticStalled, `stall` (when given) saying where.
base::Error resticBackup(opreg::Ctx& ctx, const state::BackupConfig& b, const std::vector<std::string>& paths,
                         const std::vector<std::string>& tags, const std::vector<std::string>& excludes, bool dryRun,
                         resticSummary& summary, const std::string& excludeFile = {},
                         const resticWatch& watch = {}, const resticBounds& bounds = {},
                         resticStall* stall = nullptr);
// The last summary message among the JSON lines of a backup's output.
resticSummary parseResticSummary(std::string_view out);
// The paths of restic's JSON error messages (its standard error) into
// `s`'s Unread, each once.
void parseResticUnread(std::string_view errout, resticSummary& s);

// systemd's "@<seconds since 1970>" as RFC 3339 in UTC; empty for anything
// else (also for 0 and negative counts).
std::string unixTimestampToRFC3339(std::string_view s);

}  // namespace kelvra::backup
