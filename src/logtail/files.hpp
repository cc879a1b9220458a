// Plain log files and several readers merged into one.
//
// `Files` reads each path's last 2 MiB (dropping the first, partial line
// after the jump), line by line (lines over 1 MiB are an error of the tail,
// or left out and noted when the tail has a Note),
// through a line parser or a fold that turns several lines into entries.
// With the parser's glance, a tail builds only the entries it returns. A
// missing or unreadable file is passed over. A follow polls the sizes every
// `PollInterval` and reads what was appended, at most 4 MiB per file and
// tick; a truncated or replaced file is read again from its start, and a
// line over 1 MiB is dropped whole.
//
// `Multi` tails every reader and merges the entries by time; its follow runs
// one thread per reader and hands their entries to the callback one at a
// time under one lock, ending when the first reader ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "logtail/entry.hpp"

namespace kelvra::logtail {

inline constexpr size_t kTailWindow = 2 << 20;
inline constexpr size_t kMaxLine = 1 << 20;
inline constexpr size_t kFollowChunk = 4 << 20;

// One line into at most one entry (false: no entry).
using ParseFunc = std::function<std::pair<LogEntry, bool>(std::string_view path, std::string_view line)>;
// One line into the entries it completes; keeps its own state between lines.
using FoldFunc = std::function<std::vector<LogEntry>(std::string_view path, std::string_view line)>;
// What a fold still holds at the end of a file's tail.
using FlushFunc = std::function<std::vector<LogEntry>(std::string_view path)>;
// A line parser's look at a line without building its entry: what the
// parser's entry would hold as Ok, At, Level and Text.
using GlanceFunc = std::function<LineGlance(std::string_view path, std::string_view line)>;

// A fold kept as an object (the firewall's audit log, the slow-query log).
class Folder {
 public:
  virtual ~Folder() = default;
  virtual std::vector<LogEntry> Fold(std::string_view path, std::string_view line) = 0;
  virtual std::vector<LogEntry> Flush(std::string_view path) = 0;
};

// An open log file as a reader sees it. `skip`: the file is missing, may
// not be read or is no regular file, and is passed over like a missing one;
// `note` says why when the caller should hear it (a link or a FIFO in its
// place), empty for a file that is simply not there.
struct OpenedLog {
  int fd = -1;
  int64_t size = 0;
  base::Error err;
  bool skip = false;
  std::string note;
  OpenedLog() = default;
  OpenedLog(const OpenedLog&) = delete;
  OpenedLog& operator=(const OpenedLog&) = delete;
  OpenedLog(OpenedLog&& o) noexcept
      : fd(o.fd), size(o.size), err(std::move(o.err)), skip(o.skip), note(std::move(o.note)) {
    o.fd = -1;
  }
  ~OpenedLog();
};
// Opens one log path for reading.
using OpenFunc = std::function<OpenedLog(const std::string& path)>;
// Told what a tail left out and why, one line each.
using NoteFunc = std::function<void(const std::string& note)>;
// The default: open(2) without blocking on a FIFO, regular files only.
OpenedLog openLogFile(const std::string& path);

// The stable time order of both tails. An undated entry stays behind the
// entry before it (it ranks with that entry's time; at the front, first);
// in a tail of Files, the entry before it in its own file.
void sortEntries(std::vector<LogEntry>& entries);

// Files keeps no state between calls; a fold's state lives in the fold, so a
// Files with a fold serves one tail or one follow at a time.
class Files : public Reader {
 public:
  std::vector<std::string> Paths;  // read in this order
  ParseFunc Parse;
  // Parse's glance (ParseAccess's GlanceAccess, ...), optional: with it a
  // tail looks at every line but builds entries only for the lines that can
  // be among the newest kept.
  GlanceFunc Glance;
  FoldFunc Fold;    // used instead of Parse when set
  FlushFunc Flush;
  base::Duration PollInterval{};  // 0 or less: 250 ms
  // Opens each path, for a tail and on every tick of a follow; empty:
  // openLogFile.
  OpenFunc Open;
  // When set, a tail tells it what it left out: a file passed over with a
  // note, the zero bytes of holes (a sparse file reads as zeros), and a line
  // over 1 MiB, which is then left out instead of failing the tail.
  NoteFunc Note;

  // Fold and Flush through a folder this Files keeps alive.
  void FoldWith(std::shared_ptr<Folder> folder);

  base::Error Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const override;
  base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const override;

  struct Read {
    std::vector<LogEntry> entries;
    std::vector<base::Time> keys;  // tailOne: each entry's sort key (sortEntries' rule, within the file)
    int64_t offset = 0;  // readFrom: where the next read starts
    bool skipping = false;  // readFrom: inside a line over 1 MiB, dropped up to its line feed
    base::Error err;
    bool passOver = false;  // err says the file is missing, not readable or not a regular file
  };
  // One file's tail (err: open, size or read error, or ErrTooLong): at most
  // the entries that may be among the newest ClampLines(q.Lines).
  Read tailOne(const std::string& path, const Query& q) const;
  // The complete lines after `offset`, at most kFollowChunk bytes of them.
  Read readFrom(const std::string& path, int64_t offset, bool skipping, const Query& q) const;
  // One line through Fold or Parse, appended to out when the query keeps it.
  void consume(const std::string& path, std::string_view line, const Query& q, std::vector<LogEntry>& out) const;
  // tailOne's work, appending to r (whose entries may come from earlier
  // files) with `buf` as the read buffer.
  base::Error tailInto(const std::string& path, const Query& q, std::string& buf, Read& r) const;
  static void keepAll(std::vector<LogEntry>&& entries, const Query& q, std::vector<LogEntry>& out);
  // A tail through Glance, building only the entries it returns.
  base::Result<std::vector<LogEntry>> tailByGlance(const base::Context& ctx, const Query& q) const;
  OpenedLog open(const std::string& path) const;
};

class Multi : public Reader {
 public:
  std::vector<std::shared_ptr<const Reader>> Readers;  // at least one

  base::Error Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const override;
  base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const override;
};

}  // namespace kelvra::logtail
