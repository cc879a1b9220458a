// How much the SSH daemon is being attacked: its lines in the systemd journal
// for a recent window, counted as failed and accepted logins, the sources
// with the most failures, and how many failures came from sources the SSH
// allow list admits. `node.ssh.exposure` shows it; the advisor's refresh
// runs the same count over the last hour as its "ssh exposure" probe.
//
// A read: no lock. One journalctl run per call, its output held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/firewall.hpp"
#include "sys/journal.hpp"

namespace kelvra::ssh {

inline constexpr size_t kJournalLineMax = sys::kJournalLineMax;

struct NodeSSHExposureParams {
  std::string Window;
  int64_t Top = 0;
};
KV_RECORD(NodeSSHExposureParams,
          KV_FIELD(Window, R"~(json:"window" cli:"window" doc:"How far back to count (default 1h)")~"),
          KV_FIELD(Top, R"~(json:"top" cli:"top" doc:"How many sources to name (default 10)")~"));

struct SSHExposureSource {
  std::string Address;
  int64_t Failed = 0;
  bool Allowed = false;
};
KV_RECORD(SSHExposureSource, KV_FIELD(Address, R"~(json:"address")~"), KV_FIELD(Failed, R"~(json:"failed")~"),
          KV_FIELD(Allowed, R"~(json:"allowed")~"));

struct NodeSSHExposureView {
  int64_t Failed = 0;
  double PerHour = 0;
  int64_t Accepted = 0;
  std::string Window;
  int64_t WindowSeconds = 0;
  std::vector<SSHExposureSource> Sources;
  int64_t AllowlistedFailures = 0;
  bool AllowlistOpen = false;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeSSHExposureView, KV_FIELD(Failed, R"~(json:"failed")~"), KV_FIELD(PerHour, R"~(json:"per_hour")~"),
          KV_FIELD(Accepted, R"~(json:"accepted")~"), KV_FIELD(Window, R"~(json:"window")~"),
          KV_FIELD(WindowSeconds, R"~(json:"window_seconds")~"), KV_FIELD(Sources, R"~(json:"sources,omitempty")~"),
          KV_FIELD(AllowlistedFailures, R"~(json:"allowlisted_failures")~"),
          KV_FIELD(AllowlistOpen, R"~(json:"allowlist_open")~"), KV_FIELD(Warnings, R"~(json:"warnings,omitempty")~"));

// The journal lines of sshd for the window; the lines read before an error
// come back beside it ("journalctl: <run error>").
using journalLines = sys::JournalLines;
journalLines sshJournalSince(base::Duration window);

// The canonical source address a line names ("<address> port <n>"), or "".
std::string sshSourceOf(std::string_view line);
// Counts the lines; never fails, gives no warnings.
NodeSSHExposureView measureSSHExposure(const std::vector<std::string>& lines, base::Duration window, int64_t top,
                                       const state::SSHDConfig& settings);
// The advisor's probe over the last hour.
advisor::AdvisorSSH measureSSHExposureProbe();

base::Result<NodeSSHExposureView> nodeSSHExposure(opreg::Ctx& ctx, const NodeSSHExposureParams& p);

}  // namespace kelvra::ssh
