// How many mailbox logins fail on this machine and from where: Dovecot's
// lines in the systemd journal over a recent window, counted as failed and
// accepted logins, with the busiest sources. `node.mail.exposure` shows it;
// the advisor's refresh runs the same count over the last hour through
// measureMailExposureProbe.
//
// A read: no lock. One journalctl run per call, its output held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "sys/journal.hpp"

namespace kelvra::mailsec {

struct NodeMailExposureParams {
  std::string Window;
  int64_t Top = 0;
};
KV_RECORD(NodeMailExposureParams,
          KV_FIELD(Window, R"~(json:"window" cli:"window" doc:"How far back to count (default 1h)")~"),
          KV_FIELD(Top, R"~(json:"top" cli:"top" doc:"How many sources to name (default 10)")~"));

struct MailExposureSource {
  std::string Address;
  int64_t Failed = 0;
};
KV_RECORD(MailExposureSource, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Failed, R"(json:"failed")"));

struct NodeMailExposureView {
  int64_t Failed = 0;
  double PerHour = 0;
  int64_t Accepted = 0;
  std::string Window;
  int64_t Seconds = 0;
  int64_t Unattributable = 0;
  std::vector<MailExposureSource> Sources;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeMailExposureView, KV_FIELD(Failed, R"(json:"failed")"), KV_FIELD(PerHour, R"(json:"per_hour")"),
          KV_FIELD(Accepted, R"(json:"accepted")"), KV_FIELD(Window, R"(json:"window")"),
          KV_FIELD(Seconds, R"(json:"window_seconds")"), KV_FIELD(Unattributable, R"(json:"unattributable")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// The unit's journal lines over the window (journalctl --since=-<seconds>s);
// the lines read before an error come back beside it. Replaceable.
extern std::function<sys::JournalLines(std::string_view unit, base::Duration window)> journalUnitSince;

// The canonical address of a line's "rip=" field, or "".
std::string mailSourceOf(std::string_view line);
// Whether the text is a loopback or the unspecified address.
bool isOwnAddress(std::string_view address);
// Counts the lines; never fails, gives no warnings.
NodeMailExposureView measureMailExposure(const std::vector<std::string>& lines, base::Duration window, int64_t top);
// The advisor's probe over the last hour.
advisor::AdvisorMail measureMailExposureProbe();

base::Result<NodeMailExposureView> nodeMailExposure(opreg::Ctx& ctx, const NodeMailExposureParams& p);

// node.mail.exposure.
void registerMailExposure();

}  // namespace kelvra::mailsec
