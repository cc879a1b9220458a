// The Postfix queue reader: reads the node's queue, never changes it.
//
// Three readings: the full list of queued messages with their envelope data,
// parsed from the JSON lines `postqueue -j` prints; a cheap measurement for
// the metrics (the files in each of the five queue directories, and the age
// of the oldest message); and where each message came from (Origins), from
// the queue files' envelopes and first header lines. Message bodies are
// never read.
//
// The module reaches postqueue only through the two function values
// runPostqueue and streamPostqueue, so another runner can take their place
// (set them before any work starts; they are only read afterwards). The only
// other state is the spool directory, asked of Postfix once per process
// under std::call_once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::postq {

struct Recipient {
  std::string To;
  std::string Reason;  // why delivery is delayed or bounced
};
KV_RECORD(Recipient, KV_FIELD(To, R"(json:"to")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// One queued message.
struct Message {
  std::string ID;
  std::string Queue;  // as Postfix names it, e.g. "deferred"
  base::Time At;      // arrival, UTC, whole seconds
  int64_t Size = 0;
  std::string From;   // empty for the null sender
  std::vector<Recipient> Recipients;
  bool Held = false;     // Queue is "hold"
  bool Expired = false;  // Postfix's forced-expiry mark
  std::string Reason;    // the first non-empty recipient reason
};
KV_RECORD(Message, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Queue, R"(json:"queue")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Size, R"(json:"size")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(Recipients, R"(json:"recipients")"), KV_FIELD(Held, R"(json:"held")"),
          KV_FIELD(Expired, R"(json:"expired")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// Where a queued message came from, as Postfix recorded it in the queue
// file: its envelope and the first Received line of its header, read in the
// order Postfix reads them (through the pointer records a header's edit
// leaves, such as a signature the milter put on top), never its body. `UID`
// is the local user that posted it: pickup's "from userid" line, which
// pickup writes first, before anything of the poster's (a file still in the
// maildrop: its owner); `Login` the SASL login that submitted it;
// `Recipients` each recipient still waiting, as first addressed (before an
// alias or a forwarder rewrote it): one delivered already is left out.
// `Unfinished` marks a maildrop file its postdrop has not finished (the
// owner's execute bit, which postdrop sets once its last record is written,
// is not set): it is still arriving, or its postdrop died.
struct Origin {
  std::string Queue;
  int64_t Size = 0;
  int64_t UID = -1;
  std::string Login;
  std::vector<std::string> Recipients;
  bool Unfinished = false;
};

// The most of a queue file read for its origin, in all.
inline constexpr size_t kMaxOriginRead = 1 << 20;

// The five queue directories, in the order Measure and the metrics walk them.
inline constexpr std::array<std::string_view, 5> QueueNames = {"incoming", "active", "deferred", "hold", "maildrop"};

// The longest listing line read; a longer one is an error.
inline constexpr size_t kMaxLine = 8 << 20;

// Runs postqueue with the arguments, bound to the context (killed when it
// ends), and returns its standard output.
using RunFn = std::function<base::Result<std::string>(const base::Context&, const std::vector<std::string>&)>;
// Runs postqueue and hands each output line (without its line end) to the
// callback; stops the tool (SIGKILL) as soon as the callback answers false
// and then reports no error.
using LineFn = std::function<bool(std::string_view)>;
using StreamFn = std::function<base::Error(const base::Context&, const LineFn&, const std::vector<std::string>&)>;
extern RunFn runPostqueue;
extern StreamFn streamPostqueue;

// The queue through `postqueue -j` (30 s at most).
base::Result<std::vector<Message>> List();
// The listing's messages; undecodable lines are skipped. A line of 8 MiB or
// more ends the reading with an error, the messages before it returned with
// it (both are set then).
struct Parsed {
  std::vector<Message> messages;
  base::Error err;
};
Parsed Parse(std::string_view listing);

// The origin of every message in the spool's queues, from the queue files
// themselves (no postqueue run, nothing of a body read). A message still
// arriving in "incoming" (cleanup has not set its file's execute bit) is no
// one's yet and is left out; a maildrop file is weighed by its owner and
// size alone, never opened. A queue directory that is missing holds
// nothing; one that cannot be read is an error.
base::Result<std::vector<Origin>> Origins();
class OriginMemo;
base::Result<std::vector<Origin>> originsIn(const std::string& spool, OriginMemo* memo = nullptr);

// The maildrop files whose postdrop died before it finished them: no
// execute bit, and no process holds them open (a write lease is granted only
// then). Pickup never takes them, so they are removed; a postdrop still
// writing keeps its file. Returns how many were removed. Root's alone.
int removeAbandonedDrops(const std::string& spool);

// The origins of the queue files already read, so that a walk of the
// queues opens only the files that came or changed since the last: each by
// its name and inode, both of which a queue file keeps as Postfix moves it
// from queue to queue, and by its change time, which moves whenever Postfix
// writes it in place (a recipient marked delivered) or moves it. A file is
// kept only once it has been whole a while (its change time a file-time
// tick before the walk began: a write in the same tick would not show).
// A walk keeps exactly the files it met. Kept between processes in a file
// of root's: its records are length-prefixed, so nothing a queue file names
// can forge one.
class OriginMemo {
 public:
  // The memo kept at `path`; empty when there is none or it cannot be read.
  static OriginMemo Load(const std::string& path);
  // Writes it to `path` whole (a file beside it, renamed), mode 0600.
  base::Error Save(const std::string& path) const;
  size_t size() const { return kept_.size(); }
  // Whether the last walk learned or dropped a file: only then is there
  // anything new to save.
  bool changed() const { return changed_; }

 private:
  friend base::Result<std::vector<Origin>> originsIn(const std::string& spool, OriginMemo* memo);
  struct key {
    uint64_t ino;
    std::string name;
    bool operator<(const key& o) const { return ino != o.ino ? ino < o.ino : name < o.name; }
  };
  struct entry {
    int64_t changed = 0;  // the file's change time when read, in nanoseconds
    Origin origin;
  };
  std::map<key, entry> kept_;  // the last walk's
  std::map<key, entry> met_;   // this walk's
  bool changed_ = false;
};
// The origin a queue file's records give (its first kMaxOriginRead bytes
// at most, where its pointer records lead); Size is its size record's.
// False for bytes that are no queue file.
bool parseQueueFile(std::string_view bytes, Origin& out);

// Postfix's queue directory ("/var/spool/postfix" unless postconf names
// another), asked once per process.
std::string SpoolDir();
// What SpoolDir keeps of postconf's answer.
std::string spoolDirAnswer(const std::string& output, const base::Error& err);

struct Measurement {
  std::map<std::string, int64_t> sizes;  // queue name -> files
  bool exact = false;                    // the age covers every listed message
  double oldest = 0;                     // seconds
};
Measurement Measure();
// Measure over another spool directory.
Measurement measureSpool(const std::string& spool);

// Every non-directory entry below the directory, at any depth; 0 when it
// cannot be listed.
int64_t countQueue(const std::string& dir);
// The earliest arrival among the first 20000 listed messages, and how many
// were looked at.
struct Oldest {
  base::Time at;
  int64_t seen = 0;
  base::Error err;
};
Oldest oldestArrival();

// Cuts a byte stream into lines of at most kMaxLine bytes, as a line
// scanner would: "\n" ends a line, a "\r" before it is dropped, and the
// last line needs no line end.
class LineSplitter {
 public:
  // Feeds the next bytes; calls `line` for every line they complete. False
  // once `line` answered false or a line grew too long (then Err is set).
  bool Feed(std::string_view chunk, const LineFn& line);
  // The rest after the last line end, at the end of input.
  bool Finish(const LineFn& line);
  const base::Error& Err() const { return err_; }

 private:
  std::string partial_;
  base::Error err_;
  bool stopped_ = false;
};

// The error of a line longer than kMaxLine.
const base::Error& ErrTooLong();

}  // namespace kelvra::postq
