// The spam-learning spool and its drain. Dovecot's learning programs run as
// the mailbox's own unix user (the hosting account) and leave each message
// moved into or out of Junk in /var/spool/kelvra/learn, its first line
// naming the mailbox ("X-Kelvra-Learn-For: <address>"). Any process of that
// account could write such a file too, so a file counts only as a request of
// its owner for its owner's own mailbox: the drain learns it for that
// mailbox alone (Rspamd keeps Bayes statistics per mailbox), and only when
// the mailbox is active and belongs to the file's owner.
//
// Every file is hostile: it is opened without following a link and without
// blocking, must be a regular file with one link, and is weighed by its size
// and its blocks before a byte is read (a sparse file holds fewer blocks than
// its size); what is read never exceeds its size or the cap. One run learns a
// bounded number of messages for each owner and in all, and leaves the rest
// for the next run, so one account's flood never pushes another's moves
// out.
//
// Runs as root in the learning service (kelvctl rspamd learn --drain), under
// the node write lock; no threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

// The first line of a spooled file, before the mailbox's address.
inline constexpr const char* kLearnForHeader = "X-Kelvra-Learn-For: ";

struct SpoolLimits {
  int64_t maxBytes = 10 << 20;   // one message, the mailbox line included
  int perOwner = 50;             // files read for one owner in a run
  int perRun = 500;              // files read in a run
  int64_t runBytes = 64 << 20;   // bytes read in a run
};

// One spooled request as read.
struct SpooledMessage {
  std::string mailbox;  // as named in its first line, lower case
  std::string message;  // the rest
  uid_t owner = 0;
  int64_t size = 0;
};

// Reads the spooled file `name` of the spool open as `dirfd`, within
// `maxBytes`; the error says why it is no request (and it is then removed by
// the drain): not a regular file, linked elsewhere, too large, sparse, grown
// while read, or naming no mailbox.
base::Result<SpooledMessage> readSpooled(int dirfd, const std::string& name, int64_t maxBytes);

struct DrainResult {
  int learned = 0;  // handed to the classifier
  int failed = 0;   // refused by the classifier (already learned, too small), dropped
  int refused = 0;  // no request of its owner's own mailbox, dropped
  int left = 0;     // over this run's caps, kept for the next
};
// Hands each spooled request to the controller's /learnspam or /learnham
// for its mailbox (Deliver-To) with the controller's password, and removes
// it. An unreachable controller ends the drain with the rest kept.
base::Result<DrainResult> drainSpamLearning(const opreg::Ctx& ctx, const SpoolLimits& limits = {});
// The controller's address: its socket, or host:port (tests point it
// elsewhere).
std::string& learnControllerAddress();
// The active mailboxes and the unix user each is delivered as (the mail
// database's; tests replace it).
using MailboxOwners = std::map<std::string, uid_t>;
std::function<base::Result<MailboxOwners>()>& learnMailboxOwners();

}  // namespace kelvra::mail
