// The disk-usage breakdown: where an account's disk space went, per folder,
// per mailbox and per deeper "hotspot" folder, measured by a walk of its
// home and kept as one JSON file per account under the cache directory.
//
// The walk runs as root through a home the account owns, so it is the
// shared descriptor-relative visitor (account/tree.hpp): it never follows a
// link, never leaves the home's file system, and counts a hard-linked file
// once. Walks run in the night window (`SweepDue`, from the agent's
// statistics loop) or on request (`Refresh`).
//
// Threads: no lock. Each write goes through a temporary file of its own
// (O_EXCL), flushed and renamed over the cache file, so two walks of one
// account (the agent's sweep and a refresh from the command line) never mix
// and a reader sees the old file or the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::telemetry {

struct Entry {
  std::string Path;  // relative to the home; "." is the home itself
  std::string Kind;  // "folder", "mailbox" or "hotspot"
  std::string Label;
  int64_t Bytes = 0;
  int64_t Inodes = 0;
  std::string Domain;
};
KV_RECORD(Entry, KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Kind, R"(json:"kind")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(Inodes, R"(json:"inodes")"), KV_FIELD(Domain, R"(json:"domain,omitempty")"));

struct Breakdown {
  std::string Account;
  std::string Home;
  // "ok" or "partial" (a part of the home could not be entered) when
  // written; on every read "pending", "stale", or the written one while fresh
  std::string Status;
  base::Time GeneratedAt;
  int64_t TookMS = 0;
  int64_t Bytes = 0;
  int64_t Inodes = 0;
  int64_t OtherBytes = 0;
  int64_t OtherInodes = 0;
  std::vector<Entry> Folders;
  std::vector<Entry> Mailboxes;
  std::vector<Entry> Hotspots;
  std::vector<std::string> Warnings;
};
KV_RECORD(Breakdown, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Home, R"(json:"home")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(GeneratedAt, R"(json:"generated_at")"),
          KV_FIELD(TookMS, R"(json:"took_ms")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(Inodes, R"(json:"inodes")"), KV_FIELD(OtherBytes, R"(json:"other_bytes")"),
          KV_FIELD(OtherInodes, R"(json:"other_inodes")"), KV_FIELD(Folders, R"(json:"folders")"),
          KV_FIELD(Mailboxes, R"(json:"mailboxes")"), KV_FIELD(Hotspots, R"(json:"hotspots")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct SweepResult {
  std::string Status;  // "ok", "partial" or "outside_window"
  int64_t Accounts = 0;
  int64_t Walked = 0;
  int64_t Skipped = 0;
  int64_t TookMS = 0;
  std::vector<std::string> Warnings;
};
KV_RECORD(SweepResult, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Accounts, R"(json:"accounts")"),
          KV_FIELD(Walked, R"(json:"walked")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(TookMS, R"(json:"took_ms")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// A daily window tested against a moment's time of day.
struct Window {
  virtual ~Window() = default;
  virtual bool Contains(const base::Time& moment) const = 0;
};

using LogFn = std::function<void(const std::string& line)>;

struct Sweeper {
  // The cache directory; empty: /var/cache/kelvra/usage.
  std::string Dir;
  // An account's home; unset: /home/<account>.
  std::function<std::string(std::string_view account)> Home;
  // The clock; unset: the system clock.
  std::function<base::Time()> Now;

  std::string dir() const;
  std::string home(std::string_view account) const;
  base::Time now() const;  // always UTC
  // <cache directory>/<account>.json.
  std::string path(std::string_view account) const;

  // The stored breakdown with its status recomputed; none (not found) for a
  // missing or unparsable file.
  base::Result<std::optional<Breakdown>> Read(std::string_view account) const;
  std::string statusOf(base::Time generated) const;
  bool Due(std::string_view account, base::Duration maxAge) const;
  base::Duration RetryAfter(std::string_view account) const;
  struct Refreshed {
    std::optional<telemetry::Breakdown> Stored;
    base::Duration RetryAfter;
  };
  base::Result<Refreshed> Refresh(std::string_view account, bool force) const;
  SweepResult SweepDue(const std::vector<std::string>& names, const Window* window, const LogFn& log) const;
  base::Result<Breakdown> Walk(std::string_view account) const;
  // Deletes the account's cached measurement; a missing file is no error.
  base::Error Forget(std::string_view account) const;
  base::Error write(const Breakdown& b) const;
};

// The walk's pieces.
std::string relOf(std::string_view root, std::string_view path);
std::vector<std::string> splitPath(std::string_view rel, size_t most = SIZE_MAX);
std::pair<std::vector<Entry>, int64_t> topByBytes(const std::map<std::string, Entry>& table, size_t n);
std::pair<std::vector<Entry>, int64_t> topByInodes(const std::map<std::string, Entry>& table, size_t n);

}  // namespace kelvra::telemetry
