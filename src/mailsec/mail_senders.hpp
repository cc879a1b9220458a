// mail.senders.top: the busiest senders of the node's outgoing mail over the
// last days, from the statistics collector's sender profiles, each with the
// evidence of where it came from. A read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "stats/senders.hpp"

namespace kelvra::mailsec {

struct MailSendersParams {
  std::string Domain;
  int64_t Days = 1;
  int64_t Limit = 10;
};
KV_RECORD(MailSendersParams, KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this sending domain")~"),
          KV_FIELD(Days, R"~(json:"days" cli:"days" default:"1" doc:"How many days back to report (1 = today)")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"10" doc:"How many senders to return, busiest first")~"));

// The profiles that passed, busiest first; an empty list when none did.
struct MailSenders {
  std::vector<stats::SenderProfile> Profiles;

  std::string Text() const;
};
KV_LIST_RECORD(MailSenders, Profiles)

// The senders file: none when it is missing or not a list of profiles; the
// error only when it cannot be read.
base::Result<std::vector<stats::SenderProfile>> readMailSenders();

// The profiles of the UTC day of `now` and the days-1 days before it, of the
// domain when one is given, busiest first and cut to the limit.
std::vector<stats::SenderProfile> topSenders(std::vector<stats::SenderProfile> profiles, const MailSendersParams& p,
                                             base::Time now);

base::Result<MailSenders> mailSendersTop(opreg::Ctx& ctx, const MailSendersParams& p);

// mail.senders.top.
void registerMailSendersTop();

}  // namespace kelvra::mailsec
