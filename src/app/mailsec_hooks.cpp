#include "app/mailsec_hooks.hpp"

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

#include "mail/mail_filter.hpp"
#include "mail/mail_gateway.hpp"
#include "mail/mail_reconcile.hpp"
#include "mail/mailbox.hpp"
#include "mail/send_door.hpp"
#include "mail/sender_domains.hpp"
#include "mail/spool_share.hpp"
#include "mailsec/mail_rspamd.hpp"
#include "mailsec/mtasts.hpp"
#include "mailsec/postq.hpp"
#include "mailsec/report_addresses.hpp"
#include "web/listen.hpp"
#include "webapps/served.hpp"
#include "webapps/settings.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::app {

void registerMailSecHooks() {
  mailsec::MailSecHooks& h = mailsec::mailSecHooks();
  h.mxHosts = [](const state::NodeState& node, const state::Domain& d) {
    std::vector<std::string> names;
    for (const state::MailGatewayHost& mx : mail::mailMXHostsFor(node, &d)) names.push_back(mx.Host);
    return names;
  };
  h.coversHost = webapps::certificateCoversHost;
  h.webappsServed = webapps::webappsServed;
  // The site's own addresses, never as the default server.
  h.listen = [](const state::NodeState& node, const std::map<std::string, state::Account>& accounts,
                const state::Domain& d, const std::vector<state::Domain>& domains) {
    web::domainBinding b = web::bindingFor(node, accounts, d, domains);
    b.defaultServer.clear();
    return mailsec::SiteListen{web::nginxListen(b, 80, false), web::nginxListen(b, 443, true),
                               web::apacheAddr(b, 80), web::apacheAddr(b, 443)};
  };
  // The spam filter's controller password for the Rspamd operations.
  mailsec::rspamdControllerPassword = mail::rspamdPassword;
  // The learning service's drain of the spool Dovecot's learning programs fill.
  mailsec::rspamdLearnDrain = [](opreg::Ctx& ctx) -> base::Result<std::string> {
    auto d = mail::drainSpamLearning(ctx);
    if (!d) return base::Fail(d.error());
    return base::Sprintf(
        "the learning spool: %d learned, %d refused by the classifier, %d dropped, %d kept for the next run",
        static_cast<int64_t>(d->learned), static_cast<int64_t>(d->failed), static_cast<int64_t>(d->refused),
        static_cast<int64_t>(d->left));
  };
  // What the mail door weighs a party's share of the spool by: the queued
  // mail each party holds, by where Postfix recorded it came from.
  mail::queuedBytesOf() = [](const std::string& party) -> base::Result<int64_t> {
    auto queued = postq::Origins();
    if (!queued) return base::Fail(queued.error());
    auto node = state::LoadNode();
    if (!node) return base::Fail(node.error());
    auto names = mail::nodeSpoolNames(*node);
    if (!names) return base::Fail(names.error());
    std::vector<mail::queuedMessage> messages;
    messages.reserve(queued->size());
    for (postq::Origin& o : *queued)
      messages.push_back(
          {.size = o.Size, .uid = o.UID, .login = std::move(o.Login), .recipients = std::move(o.Recipients)});
    const auto held = mail::spoolByParty(messages, *names, mail::accountParty);
    auto it = held.find(party);
    return it == held.end() ? int64_t(0) : it->second;
  };
  // The report addresses are never mailboxes.
  mail::mailOpsHooks().reservedLocal = mailsec::reservedMailLocal;
  // The report addresses' tables, a step of the mail reconcile.
  mail::mailReconcileSteps().reports = mailsec::reconcileMailSec;
  h.applyMailZoneRecords = [](const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d,
                              const mailsec::RecordSetFilter& filter) {
    if (!filter) return zone::applyMailZoneRecords(ctx, node, d);
    return zone::applyMailZoneRecords(ctx, node, d, [filter](const dns::RRSet& s) { return filter(s.Name); });
  };
}

}  // namespace kelvra::app
