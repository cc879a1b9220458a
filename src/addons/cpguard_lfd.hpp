// cPGuard's login-failure monitor ("lfd"): its state for the operations
// cpguard.lfd.status and cpguard.lfd.set and for the node firewall's watch
// view, and the lines of its log for the log viewer. Each status call runs
// two tool commands and one database query, one after the other, and shares
// nothing with other calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "logtail/entry.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::addons {

struct CPGuardLFD {
  bool Installed = false;
  bool Enabled = false;
  bool Running = false;
  std::vector<std::string> Jails;
  std::string LogPath;
  int64_t Events = 0;
  std::string Detail;
  std::string At;

  std::string Text() const;
};
KV_RECORD(CPGuardLFD, KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Jails, R"(json:"jails,omitempty")"),
          KV_FIELD(LogPath, R"(json:"log_path,omitempty")"), KV_FIELD(Events, R"(json:"events")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(At, R"(json:"at")"));

struct CPGuardLFDStatusParams {};
KV_RECORD(CPGuardLFDStatusParams);

struct CPGuardLFDSetParams {
  std::string State;
};
KV_RECORD(CPGuardLFDSetParams,
          KV_FIELD(State, R"~(json:"state" arg:"1" enum:"on,off" doc:"Turn the log monitor on or off")~"));

// The monitor's state; never fails (without the tool: Installed false and
// nothing else). `ctx` may be absent.
CPGuardLFD cpguardLFDStatus(const opreg::Ctx* ctx);
// Switches the monitor ("off" disables, anything else enables) and answers
// the status afterwards.
base::Result<CPGuardLFD> cpguardLFDSet(opreg::Ctx& ctx, const CPGuardLFDSetParams& p);
// Rows of bruteforce_logs; 0 on any failure.
int64_t cpguardBruteforceCount();
// The jail names of a "lfd --list-jails" listing: "- name.yaml" items as
// "name", headings ending in ":" and blank lines skipped.
std::vector<std::string> cpguardJails(std::string_view listing);

// One line of the monitor's log (/opt/cpguard/logs/cpglfd.log) as a log
// viewer entry with the field "source" = "cpguard-lfd"; false only for a
// blank line. A leading "2006/01/02 15:04:05" (local zone) dates it, a
// "DEBUG:" prefix (removed), "WARN:", "WARNING:" or "ERROR:" (kept) sets its
// level, else "info"; a ban, a block or a jail trigger raises info and debug
// to "warning"; the text is "cpguard-lfd: " and the message. The path is
// not used.
std::pair<logtail::LogEntry, bool> parseCPGuardLFDLine(std::string_view path, std::string_view line);

}  // namespace kelvra::addons
