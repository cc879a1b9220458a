#include "app/mailsec_hooks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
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

namespace {

// How long a question with no figures to go by waits for another's
// weighing of the queue before it weighs itself, how long after a queue directory last changed its time is
// trusted to show the next change (file times move in ticks), and how long
// a weighing's figures stand while no queue directory changes: Postfix
// marks a recipient delivered in the queue file itself, which no directory
// shows.
constexpr auto kWeighWait = std::chrono::seconds(5);
constexpr int64_t kTickNS = 50'000'000;
constexpr int64_t kFiguresStandNS = 1'000'000'000;
// How old the last figures may be and still answer while another process
// weighs the queue.
constexpr int64_t kFiguresLastNS = 60'000'000'000;

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// What the queue directories say of their files, without reading them: the
// change time of each queue directory and of its hashed subdirectories (one
// hex digit each, two levels at most). A file that comes, goes or moves
// changes one of them. Also the latest of them.
std::string queueStamp(const std::string& spool, int64_t& latest) {
  std::string out;
  latest = 0;
  auto add = [&](const std::string& dir, const auto& self, int depth) -> void {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    latest = std::max(latest, nanos(st.st_mtim));
    out += dir.substr(spool.size()) + "=" + std::to_string(nanos(st.st_mtim)) + ";";
    if (depth == 2) return;
    for (char c : std::string_view("0123456789ABCDEF")) self(dir + "/" + c, self, depth + 1);
  };
  for (std::string_view name : postq::QueueNames) add(spool + "/" + std::string(name), add, 0);
  return out;
}

// The queued bytes of every party, weighed anew; `unfinished` tells whether
// the maildrop holds a file its postdrop has not finished.
base::Result<std::map<std::string, int64_t>> weighSpool(const std::string& spool, postq::OriginMemo* memo,
                                                        bool& unfinished) {
  auto queued = postq::originsIn(spool, memo);
  if (!queued) return base::Fail(queued.error());
  unfinished = std::any_of(queued->begin(), queued->end(), [](const postq::Origin& o) { return o.Unfinished; });
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto names = mail::nodeSpoolNames(*node);
  if (!names) return base::Fail(names.error());
  std::vector<mail::queuedMessage> messages;
  messages.reserve(queued->size());
  for (postq::Origin& o : *queued)
    messages.push_back({.size = o.Size, .uid = o.UID, .login = std::move(o.Login), .recipients = std::move(o.Recipients)});
  return mail::spoolByParty(messages, *names, mail::accountParty);
}

// What the last weighing left: when it began, the queue's stamp then, and
// the figures; nullopt when there is none or it cannot be read.
struct weighing {
  int64_t began = 0;
  std::string stamp;
  std::map<std::string, int64_t> figures;
};
std::optional<weighing> lastWeighing(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  const size_t first = rest.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(0, first);
  rest.remove_prefix(first + 1);
  const size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  weighing out;
  out.stamp = std::string(head.substr(sp + 1));
  for (char c : head.substr(0, sp)) {
    if (c < '0' || c > '9') return std::nullopt;
    out.began = out.began * 10 + (c - '0');
  }
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    for (char c : line.substr(tab + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    out.figures[std::string(line.substr(0, tab))] = n;
  }
  return out;
}

int64_t nowNS() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

// The last weighing's figures, when the queue has not changed since it
// began and it began within the last second.
std::optional<std::map<std::string, int64_t>> freshWeights(const std::string& path, const std::string& stamp,
                                                           int64_t latest) {
  auto last = lastWeighing(path);
  // A change within a tick of the weighing's start might not show.
  if (!last || last->stamp != stamp || last->began < latest + kTickNS || nowNS() - last->began > kFiguresStandNS)
    return std::nullopt;
  return std::move(last->figures);
}

// The last weighing's figures while another process weighs the queue anew,
// unless they are older than kFiguresLastNS: a question takes them rather
// than wait for the weighing.
std::optional<std::map<std::string, int64_t>> lastWeights(const std::string& path) {
  auto last = lastWeighing(path);
  if (!last || nowNS() - last->began > kFiguresLastNS) return std::nullopt;
  return std::move(last->figures);
}

// The parties' figures for the door's processes, kept beside the door's
// spool (root's alone) for as long as the queue does not change: one
// process weighs the queue at a time, reading only the queue files that
// came or changed since the last weighing (postq::OriginMemo), and removes
// the maildrop files whose postdrop died; while it weighs, the others take
// the last figures. Without that place (no door on this node) every
// question weighs the queue itself.
base::Result<std::map<std::string, int64_t>> weighedSpool() {
  const std::string spool = postq::SpoolDir();
  const std::string dir = paths::At(mail::kSendDoorSpool);
  struct stat st {};
  bool unfinished = false;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return weighSpool(spool, nullptr, unfinished);
  const std::string weights = dir + "/.queued-by-party", memoPath = dir + "/.queue-origins";
  int64_t latest = 0;
  std::string stamp = queueStamp(spool, latest);
  if (auto fresh = freshWeights(weights, stamp, latest)) return *fresh;
  const int lock = ::open((dir + "/.queue-weighing").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool locked = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (!locked) {
    if (auto last = lastWeights(weights)) {
      if (lock >= 0) ::close(lock);
      return *last;
    }
    // No figures to go by yet: the weighing under way is waited for, a while.
    const auto until = std::chrono::steady_clock::now() + kWeighWait;
    while (lock >= 0 && !(locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0) &&
           std::chrono::steady_clock::now() < until) {
      ::usleep(2000);
      stamp = queueStamp(spool, latest);
      if (auto fresh = freshWeights(weights, stamp, latest)) {
        ::close(lock);
        return *fresh;
      }
    }
  }
  // The stamp and the start are taken before the queue is read: a change
  // while it is read makes the next question weigh again.
  const int64_t began = nowNS();
  stamp = queueStamp(spool, latest);
  if (locked)
    if (auto fresh = freshWeights(weights, stamp, latest)) {
      ::close(lock);
      return *fresh;
    }
  postq::OriginMemo memo = locked ? postq::OriginMemo::Load(memoPath) : postq::OriginMemo();
  auto held = weighSpool(spool, locked ? &memo : nullptr, unfinished);
  if (held && locked) {
    if (memo.changed()) (void)memo.Save(memoPath);
    std::string text = std::to_string(began) + " " + stamp + "\n";
    for (const auto& [party, bytes] : *held) text += party + "\t" + std::to_string(bytes) + "\n";
    (void)base::WriteFileAtomic(weights, text, 0600);
    if (unfinished) (void)postq::removeAbandonedDrops(spool);
  }
  if (lock >= 0) ::close(lock);
  return held;
}

}  // namespace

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
  // mail each party holds, by where Postfix recorded it came from. A
  // question costs the same however full the queue: the figures of every
  // party are kept while the queue does not change, and each queue file is
  // read once (weighedSpool).
  mail::queuedBytesOf() = [](const std::string& party) -> base::Result<int64_t> {
    auto held = weighedSpool();
    if (!held) return base::Fail(held.error());
    auto it = held->find(party);
    return it == held->end() ? int64_t(0) : it->second;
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
