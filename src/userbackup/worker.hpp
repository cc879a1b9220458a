// The customer backup worker: `kelvctl userbackup-worker`, started by the
// launcher (launcher.hpp) as one hosting account to write, list, remove or
// fetch that account's backups at one destination. It knows nothing of the
// node's state: the control document on descriptor 3 says everything, the
// result document on descriptor 4 reports everything (protocol.hpp).
//
// A destination holds <id>.tar (the account archive) and its sidecar
// <id>.json (the backup's record) side by side: the account's
// /home/<account>/backups for the type local, an rclone remote otherwise.
// The worker streams: it holds one copy buffer, never a whole entry or the
// archive, and computes the digest and the size on the way. It runs at nice
// 10 and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "userbackup/protocol.hpp"

namespace kelvra::userbackup {

// The worker's entry: descriptors 3 and 4 must be open ("userbackup-worker
// is started by kelvctl, not by hand"). Returns the mode's error.
base::Error RunUserBackupWorker();

// Runs the mode the control document names into `result`.
base::Error runWorkerMode(const workerControl& c, workerResult& result);
base::Error workerDoCreate(const workerControl& c, workerResult& result);
base::Error workerDoList(const workerControl& c, workerResult& result);
base::Error workerDoRemove(const workerControl& c, workerResult& result);
base::Error workerDoFetch(const workerControl& c, workerResult& result);

// The open archive at the destination: the descriptor the archive is written
// to, and the step that finishes it (given the archive's error, or none, and
// the finished record): closes, uploads, writes the sidecar.
struct workerTarget {
  int fd = -1;
  std::function<base::Error(base::Error archiveErr, const workerBackup& rec)> finish;
};
base::Result<workerTarget> workerOpenTarget(const workerControl& c, const std::string& file);

base::Error workerWriteSidecar(const workerControl& c, const workerBackup& rec);
base::Result<std::string> workerReadSidecar(const workerControl& c, const std::string& id);
// The backups at the destination, in ascending order of id.
base::Result<std::vector<workerBackup>> workerList(const workerControl& c);
// The file names removed (<id>.tar, <id>.json); an error with what was removed so far.
base::Error workerDelete(const workerControl& c, const std::string& id, std::vector<std::string>& removed);
// Deletes the oldest backups until `keep` remain, oldest by the time their
// record gives (else the time their id carries); a .tar without a record
// that reads is no backup of the node's and is neither counted nor removed.
base::Error workerPrune(const workerControl& c, int64_t keep, std::vector<std::string>& removed);
// rclone with the destination's environment; what it printed on standard output.
base::Result<std::string> workerRclone(const workerControl& c, const std::vector<std::string>& args);

// One information line for the node's log: "log: <text>" on standard error,
// in one write.
void workerLogLine(const std::string& text);
template <class... A>
void workerLogf(std::string_view format, const A&... args) {
  workerLogLine(base::Sprintf(format, args...));
}

// rclone's standard error passed on: each piece of a write that is not blank
// becomes "<prefix><piece>" on the worker's standard error.
struct prefixWriter {
  std::string prefix;
  void Write(std::string_view text) const;
};

// Counts what passes.
// The progress of a backup as the launcher bounds it: a byte on standard
// output each time the archive grew, at most once a second.
struct progressTicker {
  std::chrono::steady_clock::time_point last{};
  void Tick();
};

struct countingWriter {
  int64_t n = 0;
  void Write(std::string_view text) { n += static_cast<int64_t>(text.size()); }
};

// What a backup leaves out of the home: imap (archived as mail/), backups
// (the local destination), .trash and .kelvra (the node's own, root's and
// the web server's: the password files of protected folders, which the
// account cannot read; the administrator's account archives keep them), with
// everything below them.
bool homeSkip(std::string_view rel);

}  // namespace kelvra::userbackup
