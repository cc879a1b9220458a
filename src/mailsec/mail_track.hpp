// Message tracking views: mail.track lists what happened to the messages of
// the caller's domains, mail.track.show one message with each recipient's
// last attempt. Both read the statistics collector's tracking day files,
// which it writes beside them; they hold no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "stats/mailtrack.hpp"

namespace kelvra::mailsec {

struct MailTrackParams {
  std::string Account;
  std::string Domain;
  std::string Status;
  std::string Address;
  std::string Since;
  std::string Until;
  int64_t Limit = 0;
};
KV_RECORD(MailTrackParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this domain")~"),
          KV_FIELD(Status, R"~(json:"status" cli:"status" default:"" enum:"accepted,deferred,bounced,rejected" doc:"Only messages in this state")~"),
          KV_FIELD(Address, R"~(json:"address" cli:"address" doc:"Only messages from or to an address containing this text")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only messages touched after this moment (RFC3339)")~"),
          KV_FIELD(Until, R"~(json:"until" cli:"until" doc:"Only messages queued up to this moment (RFC3339)")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" doc:"Maximum number of messages (default 500)")~"));

struct MailTrackShowParams {
  std::string ID;
  std::string Account;
  std::string Domain;
};
KV_RECORD(MailTrackShowParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"The queue id to show")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this domain")~"));

struct MailTrackView {
  std::vector<stats::TrackedMessage> Messages;
  bool Truncated = false;
  int64_t RetentionDays = stats::kTrackRetentionDays;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(MailTrackView, KV_FIELD(Messages, R"(json:"messages")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(RetentionDays, R"(json:"retention_days")"), KV_FIELD(At, R"(json:"at")"));

struct MailTrackDetail {
  stats::TrackedMessage Message;

  std::string Text() const;
};
KV_RECORD(MailTrackDetail, KV_FIELD(Message, R"(json:"message")"));

// The store query of the caller's scope (an account without domains matches
// nothing) and the window of `since` and `until`.
base::Result<stats::TrackQuery> trackQuery(const opreg::Ctx& ctx, const std::string& account, const std::string& domain,
                                           const std::string& since, const std::string& until);

base::Result<MailTrackView> mailTrack(opreg::Ctx& ctx, const MailTrackParams& p);
base::Result<MailTrackDetail> mailTrackShow(opreg::Ctx& ctx, const MailTrackShowParams& p);

// mail.track and mail.track.show.
void registerMailTrack();

}  // namespace kelvra::mailsec
