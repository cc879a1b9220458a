/*
 * Answers who sent the node's outgoing mail by loading the sender profiles the statistics
 * collector stored, then filtering and ranking them in memory. A call first checks the mail role,
 * then reads the whole profile list and moves it into topSenders, which drops, sorts and cuts. The
 * handler reads the clock once and passes it in, so the ranking depends on its arguments alone.
 * The result renders itself as a fixed-width table for the command line.
 */
#include "mailsec/mail_senders.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "mailbox/mail_role.hpp"
#include "mailsec/views.hpp"
#include "opreg/registry.hpp"
#include "stats/store.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {

namespace {

// "login a,b; from 192.0.2.1; uid 33; script x.php", or "-".
std::string originOf(const stats::SenderProfile& s) {
  std::vector<std::string> parts;
  // An empty list adds no part, so a profile with only UIDs {"33"} gives "uid 33" without stray
  // separators.
  auto add = [&](const char* label, const std::vector<std::string>& values) {
    if (!values.empty()) parts.push_back(label + textfmt::Join(values, ","));
  };
  add("login ", s.AuthUsers);
  add("from ", s.ClientIPs);
  add("uid ", s.UIDs);
  add("script ", s.Scripts);
  return parts.empty() ? "-" : textfmt::Join(parts, "; ");
}

}  // namespace

base::Result<std::vector<stats::SenderProfile>> readMailSenders() {
  std::vector<stats::SenderProfile> profiles;
  const std::string path = stats::Collector{}.root() + "/" + std::string(stats::kSendersFile);
  if (auto found = stats::readJSON(path, profiles); !found) return base::Fail(found.error());
  return profiles;
}

std::vector<stats::SenderProfile> topSenders(std::vector<stats::SenderProfile> profiles, const MailSendersParams& p,
                                             base::Time now) {
  const int64_t days = p.Days < 1 ? 1 : p.Days;
  const size_t limit = static_cast<size_t>(p.Limit < 1 ? 10 : p.Limit);
  // Today counts as one of the days, hence days - 1: with Days 2, noon on 2026-08-10 gives
  // "2026-08-09". Fixed-width year-month-day text sorts like the dates themselves, so the filter
  // can compare strings.
  const std::string first =
      stats::dayStart(now).Add(base::Duration() - daysOf(days - 1)).Format("2006-01-02");
  // Only the requested domain is trimmed and lowered; the stored one is compared as it stands, so
  // a match relies on profiles holding lower-case domains.
  const std::string domain = base::ascii::ToLower(base::ascii::TrimSpace(p.Domain));
  std::erase_if(profiles, [&](const stats::SenderProfile& s) {
    return s.Day < first || (!domain.empty() && s.Domain != domain);
  });
  // Sorting has to come before the cut, or the limit would keep the first profiles of the file
  // instead of the busiest.
  std::stable_sort(profiles.begin(), profiles.end(), [](const stats::SenderProfile& a, const stats::SenderProfile& b) {
    if (a.Messages != b.Messages) return a.Messages > b.Messages;
    if (a.Day != b.Day) return a.Day > b.Day;
    return a.Sender < b.Sender;
  });
  if (profiles.size() > limit) profiles.resize(limit);
  return profiles;
}

std::string MailSenders::Text() const {
  if (Profiles.empty()) return "no outgoing mail was recorded";
  std::string out = base::Sprintf("%-40s %8s %8s  %s\n", "SENDER", "MESSAGES", "SCRIPT", "ORIGIN");
  for (const stats::SenderProfile& s : Profiles)
    out += base::Sprintf("%-40s %8d %8d  %s\n", s.Sender, s.Messages, s.Script, originOf(s));
  return withoutTrailingNewlines(std::move(out));
}

base::Result<MailSenders> mailSendersTop(opreg::Ctx&, const MailSendersParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto profiles = readMailSenders();
  if (!profiles) return base::Fail(profiles.error());
  return MailSenders{topSenders(std::move(*profiles), p, base::Time::Now())};
}

void registerMailSendersTop() {
  opreg::Register<MailSendersParams, MailSenders>(
      {.Name = "mail.senders.top", .Summary = "Who sent the outgoing mail, and from where", .Method = "GET",
       .Path = "/v1/mail/senders", .CLI = "mail senders"},
      mailSendersTop);
}

}  // namespace kelvra::mailsec
