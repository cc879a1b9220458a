// The advisor's two files under /var/lib/kelvra/advisor:
//   cache.json   one section per measurement, each replaced whole by its
//                next measurement;
//   snooze.json  the findings an administrator has put away for a while.
//
// Threads: no lock. Every save replaces the whole file through a temporary
// file of this writer's own, so two writers (the refresh under the node
// write lock, dns.replication.status beside it) never share one; the later
// rename wins, also over a section the other saved meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advisor/records.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::advisor {

// The whole cache file; every section key is always written, in this order.
struct AdvisorCache {
  AdvisorRBL RBL;
  AdvisorEOL EOL;
  AdvisorOpcache Opcache;
  AdvisorSSH SSH;
  AdvisorMail Mail;
  AdvisorReplication Replication;
  AdvisorApps Apps;
};
KV_RECORD(AdvisorCache, KV_FIELD(RBL, R"(json:"rbl")"), KV_FIELD(EOL, R"(json:"eol")"),
          KV_FIELD(Opcache, R"(json:"opcache")"), KV_FIELD(SSH, R"(json:"ssh")"), KV_FIELD(Mail, R"(json:"mail")"),
          KV_FIELD(Replication, R"(json:"replication")"), KV_FIELD(Apps, R"(json:"apps")"));

// Never fails: a missing, unreadable or unparsable file (also one that
// fails part-way) is the empty cache, every section unmeasured.
AdvisorCache LoadAdvisorCache();
// Sets the directory to 0750 (also when it existed) and writes the file
// 0600 as two-space JSON with a final line feed. The first error met is
// returned unchanged and leaves the old file in place.
base::Error SaveAdvisorCache(const AdvisorCache& cache);

// One finding put away until Until.
struct AdvisorSnooze {
  std::string Check;    // the row's id, "node.software.eol-runtime"
  std::string Subject;  // what within the row, "php:8.1"
  base::Time Until;
  base::Time At;
  std::string By;
  std::string Reason;

  // now is strictly before Until.
  bool Active(base::Time now) const;
};
KV_RECORD(AdvisorSnooze, KV_FIELD(Check, R"(json:"check")"), KV_FIELD(Subject, R"(json:"subject")"),
          KV_FIELD(Until, R"(json:"until")"), KV_FIELD(At, R"(json:"at")"), KV_FIELD(By, R"(json:"by,omitempty")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// The snooze file; at most one snooze per check and subject.
struct AdvisorSnoozes {
  std::vector<AdvisorSnooze> Snoozes;

  // The first snooze of exactly that check and subject (byte for byte) that
  // is active at now; an expired one counts as absent.
  std::pair<AdvisorSnooze, bool> Find(std::string_view check, std::string_view subject, base::Time now) const;
};
KV_RECORD(AdvisorSnoozes, KV_FIELD(Snoozes, R"(json:"snoozes,omitempty")"));

// The longest a finding may be put away.
inline constexpr int kMaxSnoozeDays = 90;

// Every stored snooze, expired ones included; a missing, unreadable or
// unparsable file gives none.
std::vector<AdvisorSnooze> LoadAdvisorSnoozes();
// Keeps the snoozes active at now, sorted by check and then subject (stable,
// byte order), and writes the file; the directory is made 0750 when missing
// and otherwise left as it is.
base::Error SaveAdvisorSnoozes(std::vector<AdvisorSnooze> list, base::Time now);
// Puts one finding away, replacing an earlier snooze of the same check and
// subject. Refuses an empty check or subject, an Until not after now and one
// more than 90 days after now, with plain errors.
base::Error SetAdvisorSnooze(const AdvisorSnooze& snooze, base::Time now);
// Brings back the snooze of that check and subject, or every snooze of the
// check when subject is empty. Clearing what is not stored still rewrites
// the file and succeeds.
base::Error ClearAdvisorSnooze(std::string_view check, std::string_view subject, base::Time now);

// /var/lib/kelvra/advisor, and the two files in it.
std::string AdvisorDir();
std::string AdvisorCachePath();
std::string AdvisorSnoozePath();

}  // namespace kelvra::advisor
