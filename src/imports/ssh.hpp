// The SSH transport of the migration sources and of the live migration: one
// OpenSSH client process per remote command, run with batch mode, a connect
// time-out, keep-alives and host keys accepted on first sight (and refused
// when changed) into a known-hosts file of the run's own, never root's.
//
// Every command is bounded: Output by a deadline (kSSHCommandLimit, above
// the hour the panels' own backup waits allow themselves), Stream by the
// time it may go without a byte (kSSHStreamIdle) and by a deadline of its
// own, the size its source announced at a floor rate (StreamDeadline) or
// the command limit. A command past a bound is stopped and fails as
// source_unreachable naming the source, so a source that trickles holds the
// node's server import no longer than its deadline.
//
// The destination is checked before any process starts: only `[user@]host`
// with a plain login name and a domain name or address passes, so no value
// reaches ssh as one of its options, and "--" stands before it. The remote
// command is one argument, run by the remote login shell; every value put
// into it is quoted with shellQuote.
//
// Output keeps at most 16 MiB of a command's standard output and 1 MiB of
// its standard error, and stops a command that prints more (it is for
// listings, probes and SQL text; archives and dumps go through Stream, which
// keeps the first MiB of standard error for its diagnosis).
//
// A transport with a Share reuses one authenticated connection for all its
// commands, streams and rsync runs (OpenSSH's connection sharing): the first
// one becomes the master, the others ride it. A share belongs to one job and
// its copies of the transport alone; its control sockets live in a directory
// of its own (0700, under the node's run directory), so another job to the
// same host and login, with another key or the same, always authenticates
// afresh. Without a Share nothing is shared between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "foreign/stream.hpp"
#include "imports/source.hpp"

namespace kelvra::imports {

inline constexpr size_t kSSHOutputMax = size_t{16} << 20;
inline constexpr size_t kSSHErrorMax = size_t{1} << 20;
// Seconds ssh waits for the connection and the server's greeting.
inline constexpr int kSSHConnectTimeout = 20;
inline constexpr base::Duration kSSHCommandLimit(2 * base::Duration::Hour);
inline constexpr base::Duration kSSHStreamIdle(15 * base::Duration::Minute);
// The least average rate a stream of an announced size is held to, 2 Mbit/s,
// and the longest a stream may run whatever size was announced.
inline constexpr int64_t kSSHFloorRate = int64_t{256} << 10;  // bytes per second
inline constexpr base::Duration kSSHStreamLongest(72 * base::Duration::Hour);

// The deadline of a stream whose source announced `bytes`: `idle` for its
// start, then the bytes at kSSHFloorRate, rounded up to a whole second and
// at most kSSHStreamLongest; `limit` when nothing was announced (0 or less).
base::Duration streamDeadline(int64_t bytes, base::Duration idle, base::Duration limit);

// The shared connections of one job. Nothing is made on disk until the first
// command; the destructor stops the masters (`ssh -O exit`, bounded) and
// removes the directory. A master idle for kSSHSharePersist ends by itself,
// so a job that died leaves none behind for long; a master that died is
// replaced by the next command. At most kSSHSharedSessions commands and
// streams ride the shared connection at once (sshd's default MaxSessions is
// 10); more run on connections of their own. A command run by the caller
// with sshArgs or rsyncShell rides without a place; should the source refuse
// it a session there, ssh connects on its own.
inline constexpr int kSSHSharePersist = 30;  // seconds
inline constexpr int kSSHSharedSessions = 8;

class sshShare {
 public:
  static std::shared_ptr<sshShare> Make() { return std::shared_ptr<sshShare>(new sshShare()); }
  ~sshShare();
  sshShare(const sshShare&) = delete;
  sshShare& operator=(const sshShare&) = delete;

  // The control socket for one set of ssh options and destination, the
  // directory made on first use; "" when it cannot be made (the command then
  // connects on its own).
  std::string controlPath(const std::string& key);
  // Writes `content` as the file `name` (mode 0600) in the share's
  // directory, made on first use, and gives its path; the destructor
  // removes it.
  base::Result<std::string> stage(const std::string& name, std::string_view content);
  // The known-hosts file of the job, in the share's directory (made on
  // first use; "" when it cannot be made); the destructor removes it. For
  // transports that name no file of their own.
  std::string knownHosts();
  // A place among the sessions riding the shared connection; false when all
  // are taken. give() returns one taken.
  bool take();
  void give();

 private:
  sshShare() = default;
  std::mutex mu_;  // guards everything below
  std::string dir_;
  bool broken_ = false;  // the directory could not be made
  std::map<std::string, std::string> sockets_;  // key -> socket path
  std::vector<std::string> staged_;             // files written by stage()
  base::Error makeDir();                        // dir_ made on first use
  int riding_ = 0;
  bool known_ = false;  // knownHosts() was given out
};

// An ssh configuration an account wrote, cut to what cannot move an
// import's connection: the host blocks and an allow list of options that
// say how the bytes travel (algorithms, compression, keep-alive of TCP,
// address family), none that chooses the host, login, port, key or trust
// (Hostname, User, Port, IdentityFile, HostKeyAlias, CheckHostIP,
// StrictHostKeyChecking, UserKnownHostsFile, GlobalKnownHostsFile, ...), runs
// a program, reads or writes a file, forwards, or stretches the node's own
// time bounds (ConnectionAttempts, ...); a Match block is left out with all
// its lines. `dropped` gets each keyword left out once, as written.
std::string reduceSSHConfig(std::string_view text, std::vector<std::string>& dropped);

// The transport's ssh_config (--ssh-config) and key (--identity) as named by
// the caller, opened as root opens a caller-named file (homedoor OpenNamed:
// regular, bounded, no account's link on the way). Root's own files in the
// node's directories are used where they are; a file of an account's is
// staged in the share's directory: the key copied, the configuration
// reduced (reduceSSHConfig), and `notes` told what was left out. Failures:
// invalid_parameter on "ssh_config" or "identity".
base::Error stageSSHFiles(struct importSSH& ssh, std::vector<std::string>& notes);

struct importSSH {
  std::string Target;  // host, or user@host
  int Port = 0;        // 0 or less: ssh's default
  std::string Identity;
  std::string Config;
  std::vector<std::string> Options;  // name=value each
  std::shared_ptr<sshShare> Share;   // the job's shared connections; null: none
  // The known-hosts file of the run or migration (in root's directories);
  // empty: the share's, or none kept (/dev/null) without a share.
  std::string KnownHosts;
  base::Duration Deadline = kSSHCommandLimit;  // of one Output, and of a Stream of no announced size
  base::Duration Idle = kSSHStreamIdle;        // of a Stream without a byte
  // streamDeadline with this transport's bounds.
  base::Duration StreamDeadline(int64_t announced) const { return streamDeadline(announced, Idle, Deadline); }

  // The ssh options without the destination, sharing the job's connection
  // when there is a Share.
  std::vector<std::string> sshArgs() const;
  // The remote shell for rsync's -e.
  std::string rsyncShell() const;
  // Runs one remote command and waits for it; source_unreachable on
  // "source" for any failure, the output read so far returned beside it.
  struct Answer {
    std::string out;
    base::Error err;
  };
  Answer Output(std::string_view command) const;
  base::Error Run(std::string_view command) const;
  // Starts one remote command; its standard output as a stream to close,
  // stopped once `deadline` has passed since the start (StreamDeadline) or
  // once nothing came for Idle.
  base::Result<std::unique_ptr<class sshStream>> Stream(std::string_view command, base::Duration deadline) const;
};

// An open remote command. Close kills a command whose output was not read to
// its end; one read to its end closes with its exit diagnosis, if any. A
// second Close repeats the first one's result.
class sshStream : public foreign::ByteReader {
 public:
  ~sshStream() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close();

  struct Proc;
  struct Seat;

 private:
  friend struct importSSH;
  sshStream(std::unique_ptr<Proc> p, std::string target);
  // The place taken on the shared connection, given back at Close.
  std::unique_ptr<Seat> seat_;
  std::unique_ptr<Proc> p_;
  std::string target_;
  base::Duration deadline_, idle_;
  int outR_ = -1;
  bool eof_ = false, closed_ = false;
  base::Error result_;
};

// Nil for `[user@]host`: a login name of 1 to 64 letters, digits, ".", "_"
// and "-" not beginning with "-", and a domain name, an IPv4 address or an
// IPv6 literal without brackets; otherwise invalid_parameter on "source".
base::Error validSSHTarget(std::string_view target);
// " — " and the first line of the trimmed standard error that is not ssh's
// note on a shared connection it did not ride; "" when there is none.
std::string sshDetail(std::string_view errout);
// 'value' with every ' written as '\''.
std::string shellQuote(std::string_view v);
// key<TAB>value lines: the value trimmed, the key as it stands, the last
// one of a key kept, lines without a tab ignored.
std::map<std::string, std::string> parseTabbed(std::string_view text);

// A source server reached over SSH whose own backup tool writes each
// account's archive into WorkDir there, one account at a time.
class sshArchiveSource : public archiveSource {
 public:
  sshArchiveSource(std::string_view mode, importSSH ssh, std::string workDir)
      : archiveSource(mode, true), SSH(std::move(ssh)), WorkDir(std::move(workDir)) {}
  importSSH SSH;
  std::string WorkDir;  // where the panel's backup tool writes on the source
};

}  // namespace kelvra::imports
