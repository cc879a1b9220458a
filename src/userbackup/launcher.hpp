// Starting the customer backup worker as the account, and speaking to it
// (protocol.hpp).
//
// The worker is this program (`kelvctl userbackup-worker`) run with the
// account's user and primary group, in /home/<account>, with an environment
// of four entries and nothing inherited, in the account's control group: on
// a node that isolates accounts inside her cage (sys/runas.hpp),
// otherwise directly (with that group as the only supplementary one). Beside it
// run three companion threads: the control writer (descriptor 3), the result
// reader (descriptor 4) and the log relay (standard error); the payload and
// the archive stream are copied by the process runner's own loop in the
// calling thread. The launcher blocks its caller until the worker ended and
// every companion is joined; it keeps no state between calls.
//
// The worker runs as the account, which may trace it and make it print
// anything: a relayed log line is cut at 64 KiB and the result document read
// up to 1 MiB, so nothing it prints can exhaust the node.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gather.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "userbackup/protocol.hpp"

namespace kelvra::userbackup {

// The longest log line relayed whole, and the largest result document read.
constexpr size_t kWorkerLineMax = 64 * 1024;
constexpr size_t kWorkerResultMax = 1024 * 1024;

// The generated entries of a gather, streamed one after another: bytes from
// memory, the staged dump files from disk, each exactly its announced size.
// The gather must outlive the reader.
class payloadReader {
 public:
  explicit payloadReader(const archive::accountGather& g);
  ~payloadReader();
  payloadReader(const payloadReader&) = delete;
  payloadReader& operator=(const payloadReader&) = delete;
  // Up to `cap` bytes; 0 at the end, -1 after a failure (`err`).
  ssize_t Read(char* buf, size_t cap);
  base::Error err;

 private:
  std::vector<const std::pair<const std::string, archive::generatedEntry>*> entries_;
  size_t index_ = 0;
  int64_t offset_ = 0;  // within the current entry
  int fd_ = -1;
  bool opened_ = false;
};

// The payload of a gather: its reader and the entries in payload order (names
// in byte order; 0644 for ".zone", 0600 for the rest).
struct workerPayload {
  std::unique_ptr<payloadReader> reader;
  std::vector<workerFile> files;
};
base::Result<workerPayload> payloadOf(const archive::accountGather& g);

// Where a fetched archive goes; a failure kills the worker's process group,
// drops whatever is still in the pipe and fails the launch with that error.
using archiveSink = std::function<base::Error(std::string_view)>;

// Starts the worker for `control` as the account, feeds it the payload (or
// /dev/null), hands its standard output to `archive` (or /dev/null), relays
// its log into the context and returns its result. A result with `error` is
// backup_failed with that text; a failed worker without one is "the backup
// worker failed: %w"; an unreadable result "the backup worker returned
// nothing readable: %w".
base::Result<workerResult> runUserWorker(opreg::Ctx& ctx, const state::Account& account,
                                         const workerControl& control, payloadReader* payload,
                                         const archiveSink& archive);

// How long a worker streaming an archive to the node (a fetch) may send
// nothing, or a worker writing a backup (which reports its progress on its
// standard output while the archive grows) may report none, before it is
// stopped with its whole group: "the backup worker of %s sent nothing for
// %s and was stopped", "the backup worker of %s made no progress for %s and
// was stopped" (backup_failed). A backup has no bound on its whole time: a
// large account on a slow destination rightly takes hours. Tests shorten it.
base::Duration& fetchIdleBound();

// Reads the worker's standard error to its end: "log: " lines into the log,
// "warn: " lines into the warnings as "warning: %s", blank lines dropped,
// the rest logged whole. A line longer than kWorkerLineMax is cut there, the
// rest of it dropped with one warning.
void relayWorkerLog(const opreg::Ctx& ctx, int fd);

// The program started as the worker: this executable, else /usr/bin/kelvctl.
std::string workerExecutable();
// Tests: start this program in its place ("" restores the default).
void setWorkerExecutableForTesting(std::string path);

}  // namespace kelvra::userbackup
