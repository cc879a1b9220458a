/*
 * Filters and counts a Postfix queue listing, and turns an action verb into runs of postqueue and
 * postsuper. A listing goes from postq::List through queueView into the view that Text prints. An
 * action looks up its verb in queueVerbs and calls `wide` once or `single` for each id; both reach
 * the tools through postqueueRun and postsuperRun, which go through runPostfix. The checks on a
 * request come before the first tool run, so a refused request changes nothing. A message that
 * fails is noted in the result and does not end the batch.
 */
#include "mailsec/mail_queue.hpp"

#include <re2/re2.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "mailbox/mail_role.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {

namespace {

// Caps both the distinct ids of one action and the limit a listing may ask for.
constexpr size_t kMaxIDs = 2000;
constexpr int64_t kDefaultLimit = 200;

const RE2& queueIDPattern() {
  // Ids end up as arguments of postsuper, where "ALL" means every message. At least five letters
  // or digits rules out "ALL", and a leading dash cannot pass, so an id is not taken for an
  // option.
  static const RE2 re("^[0-9A-Za-z]{5,40}$");
  return re;
}

bool isQueueID(std::string_view id) { return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), queueIDPattern()); }


// The vector followed by the queue name when one is given.
sys::Args withQueue(sys::Args args, const std::string& queue) {
  if (!queue.empty()) args.push_back(queue);
  return args;
}

const char* kNothingDone =
    "postfix found nothing to do: the message is not in a queue this action can reach — it may have been "
    "delivered, or it may be in the middle of a delivery attempt";

// Adapts a plain error to what `single` returns: the empty string means success with no remark.
base::Result<std::string> done(base::Error err) {
  if (err) return base::Fail(err);
  return std::string();
}

}  // namespace

base::Duration postfixDeadline(const sys::Args& args) {
  // {"-h", "ALL"} gets 15 minutes and {"-h", id} gets 1. "-f" stands both for the postqueue flush
  // and for marking a single message with postsuper, so that marking gets 15 minutes as well.
  for (const std::string& a : args)
    if (a == "ALL" || a == "-f") return base::Duration(15 * base::Duration::Minute);
  return base::Duration(base::Duration::Minute);
}

sys::Captured runPostfix(const std::string& tool, base::Duration deadline, const sys::Args& args) {
  sys::Command cmd{.program = tool, .args = args};
  cmd.out = sys::Stream::Capture;
  // postsuper reports its summary on standard error. Without the merge, postsuperCount would have
  // no lines to read.
  cmd.err = sys::Stream::Merge;
  cmd.new_group = true;
  cmd.deadline = std::chrono::steady_clock::now() + deadline.Chrono();
  sys::Completed r = sys::Execute(cmd);
  std::string text(base::ascii::TrimSpace(r.out));
  std::string joined = textfmt::Join(args, " ");
  // Tested before r.err so that a run stopped at its deadline is reported as such. The text read
  // so far is returned in each case.
  if (r.timed_out)
    return {text, base::Errorf("%s %s took longer than %s and was stopped", tool, joined, deadline)};
  if (r.err) return {text, base::Errorf("%s %s: %v: %s", tool, joined, r.err, text)};
  return {text, nullptr};
}

std::pair<int64_t, bool> postsuperCount(std::string_view output) {
  // Takes one or more words before the number, as in "postsuper: Deleted: 3 messages" or
  // "postsuper: Placed on hold: 1 message". Several summary lines add up: 3 and 1 give {4, true}.
  static const RE2 re(R"((?m)^postsuper: [A-Za-z-]+(?: [a-z]+)*: (\d+) message)");
  re2::StringPiece rest(output.data(), output.size());
  re2::StringPiece digits;
  int64_t sum = 0;
  bool found = false;
  while (RE2::FindAndConsume(&rest, re, &digits)) {
    auto n = base::ParseInt(std::string_view(digits.data(), digits.size()));
    // A number that does not fit makes the whole count unknown, not partial.
    if (!n) return {0, false};
    sum += *n;
    found = true;
  }
  return {sum, found};
}

// Only the error is kept; unlike postsuper's, this output is not searched for a count.
std::function<base::Error(const sys::Args&)> postqueueRun = [](const sys::Args& args) {
  return runPostfix("postqueue", postfixDeadline(args), args).err;
};

std::function<base::Error(const sys::Args&)> postsuperRun = [](const sys::Args& args) -> base::Error {
  sys::Captured r = runPostfix("postsuper", postfixDeadline(args), args);
  if (r.err) return r.err;
  // A zero exit status does not prove that a message was touched, so a summary that adds up to 0
  // becomes an error. Output without a summary line passes.
  if (auto [sum, found] = postsuperCount(r.text); found && sum == 0) return base::Errorf("%s", kNothingDone);
  return nullptr;
};

std::function<base::Error()> queueRequireRoot = [] { return sys::RequireRoot(); };
std::function<base::Result<state::NodeState>()> queueRequireMailRole = [] { return mailbox::requireMailRole(); };
base::Duration queuePause = base::Duration(150 * base::Duration::Millisecond);

const std::map<std::string, queueVerb>& queueVerbs() {
  static const std::map<std::string, queueVerb> verbs = [] {
    // These call the global runners by name at each use and do not copy them, so a runner replaced
    // after the table was built still takes effect.
    auto pq = [](sys::Args a) { return postqueueRun(a); };
    auto ps = [](sys::Args a) { return postsuperRun(a); };
    std::map<std::string, queueVerb> v;
    // `wide` ignores its queue name, because the non-empty last field makes runQueueAction refuse
    // --all with --queue first.
    v["deliver"] = {[=](const std::string& id) { return done(pq({"-i", id})); },
                    [=](const std::string&) { return pq({"-f"}); },
                    "scheduled for delivery",
                    "delivering the whole queue is a flush and Postfix has no per-queue flush; drop --queue, or name "
                    "the messages"};
    v["hold"] = {[=](const std::string& id) { return done(ps({"-h", id})); },
                 [=](const std::string& q) { return ps(withQueue({"-h", "ALL"}, q)); },
                 "held", ""};
    // The wide form is already limited to the hold queue, so any --queue is refused, even "hold".
    v["release"] = {[=](const std::string& id) { return done(ps({"-H", id})); },
                    [=](const std::string&) { return ps({"-H", "ALL", "hold"}); },
                    "released",
                    "releasing takes messages out of the hold queue; there is no other queue to name"};
    v["delete"] = {[=](const std::string& id) { return done(ps({"-d", id})); },
                   [=](const std::string& q) { return ps(withQueue({"-d", "ALL"}, q)); },
                   "deleted", ""};
    // Returning a message takes two steps: postsuper marks it as expired, then postqueue asks for
    // the delivery attempt that sends it back. If the first fails, nothing was marked and the
    // action fails. If only the second fails, the mark stays, so the result is success with a
    // remark.
    v["bounce"] = {[=](const std::string& id) -> base::Result<std::string> {
                     if (base::Error err = ps({"-f", id})) return base::Fail(err);
                     if (base::Error err = pq({"-i", id}))
                       return base::Sprintf(
                           "marked for return, but the delivery attempt could not be asked for (it will happen on "
                           "the next queue run): %v",
                           err);
                     return std::string();
                   },
                   [=](const std::string& q) -> base::Error {
                     // With q = "deferred" this marks by "-f ALL deferred". The flush after it
                     // takes no queue name and covers the whole queue. Marking must come first, or
                     // the flush would find messages not yet expired.
                     if (base::Error err = ps(withQueue({"-f", "ALL"}, q))) return err;
                     return pq({"-f"});
                   },
                   "returned to its sender", ""};
    return v;
  }();
  return verbs;
}

base::Result<std::vector<std::string>> parseQueueIDs(std::string_view text) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  while (true) {
    // Without a comma, find gives npos and substr takes the rest, which is the last piece. "A1B2C,
    // ,A1B2C," thus yields four pieces: one id, a blank, a repeat and a blank, leaving a single
    // id.
    size_t comma = text.find(',');
    std::string_view piece = base::ascii::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      if (!isQueueID(piece))
        return base::Fail(opreg::Fail("invalid_parameter", "ids", base::Sprintf("%q is not a queue id", piece)));
      // The set only detects repeats; the vector keeps the order in which ids were first named.
      // The comparison is case-sensitive.
      if (seen.insert(std::string(piece)).second) ids.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Counted after repeats are dropped, so 2001 copies of one id are accepted as one.
  if (ids.size() > kMaxIDs)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "ids",
        base::Sprintf("%d ids at once is more than the %d this operation takes", ids.size(), kMaxIDs)));
  return ids;
}

// Only the message's side is lower-cased here, so the needle must arrive in lower case, as
// queueView passes it. It may match any part of an address: "@shop.test" finds the whole domain.
bool matchesAddress(std::string_view needle, const postq::Message& m) {
  if (base::ascii::ToLower(m.From).find(needle) != std::string::npos) return true;
  for (const postq::Recipient& r : m.Recipients)
    if (base::ascii::ToLower(r.To).find(needle) != std::string::npos) return true;
  return false;
}

base::Result<MailQueueView> queueView(const std::vector<postq::Message>& listing, const MailQueueListParams& p,
                                      base::Time at) {
  MailQueueView v;
  v.At = at;
  std::string needle = base::ascii::ToLower(base::ascii::TrimSpace(p.Address));
  std::string_view id = base::ascii::TrimSpace(p.ID);
  // 0 or -5 gives 200, 50 stays 50, and 5000 becomes 2000.
  int64_t limit = p.Limit <= 0 ? kDefaultLimit : std::min<int64_t>(p.Limit, static_cast<int64_t>(kMaxIDs));
  const postq::Message* earliest = nullptr;
  for (const postq::Message& m : listing) {
    // Sizes and the oldest arrival are taken before the filters, so they describe the whole queue
    // whatever was asked for.
    v.Sizes[m.Queue]++;
    if (!earliest || m.At.Before(earliest->At)) earliest = &m;
    if (!p.Queue.empty() && p.Queue != m.Queue) continue;
    if (!id.empty() && !base::ascii::EqualFold(id, m.ID)) continue;
    if (!needle.empty() && !matchesAddress(needle, m)) continue;
    // Total counts matches past the limit too: 250 matches with the default limit give Total 250,
    // 200 messages and Truncated.
    v.Total++;
    if (static_cast<int64_t>(v.Messages.size()) < limit)
      v.Messages.push_back(m);
    else
      v.Truncated = true;
  }
  if (earliest) {
    // Nanoseconds to seconds. An arrival later than `at`, as after a clock change, would give a
    // negative age and is shown as 0.
    double age = static_cast<double>(at.UnixNano() - earliest->At.UnixNano()) / 1e9;
    v.OldestSeconds = age < 0 ? 0 : age;
  }
  return v;
}

base::Result<MailQueueView> mailQueueList(opreg::Ctx&, const MailQueueListParams& p) {
  if (auto node = queueRequireMailRole(); !node) return base::Fail(node.error());
  std::string_view id = base::ascii::TrimSpace(p.ID);
  // Checked before the queue is read, so a mistyped id gives an error and not an empty list.
  if (!id.empty() && !isQueueID(id))
    return base::Fail(opreg::Fail("invalid_parameter", "id", base::Sprintf("%q is not a queue id", id)));
  auto listing = postq::List();
  if (!listing) return base::Fail(listing.error());
  return queueView(*listing, p, base::Time::Now().UTC());
}

base::Result<MailQueueResult> runQueueAction(opreg::Ctx& ctx, const std::string& verb, std::string_view idsText,
                                             bool all, const std::string& queue) {
  if (base::Error err = queueRequireRoot()) return base::Fail(err);
  if (auto node = queueRequireMailRole(); !node) return base::Fail(node.error());
  auto found = queueVerbs().find(verb);
  if (found == queueVerbs().end())
    return base::Fail(opreg::Fail("invalid_parameter", "action", base::Sprintf("unknown queue action %q", verb)));
  const queueVerb& v = found->second;
  // One malformed id refuses the whole request, before any message is touched.
  auto ids = parseQueueIDs(idsText);
  if (!ids) return base::Fail(ids.error());
  if (all && !ids->empty())
    return base::Fail(opreg::Fail("invalid_parameter", "all", "name messages or use --all, not both"));
  if (!all && ids->empty())
    return base::Fail(
        opreg::Fail("parameter_required", "ids", "name at least one queue id, or use --all for the whole queue"));

  MailQueueResult res{.Action = verb};
  if (all) {
    if (!queue.empty() && !v.noQueueWith.empty())
      return base::Fail(opreg::Fail("invalid_parameter", "queue", v.noQueueWith));
    // One tool run covers everything, so no ids are known: Messages stays empty and Count 0, and
    // Scope tells the reader why.
    if (base::Error err = v.wide(queue)) return base::Fail(err);
    std::string detail = queue.empty() ? "every queue" : queue;
    ctx.Logf("mail queue %s: the whole queue (%s)", verb, detail);
    res.Scope = "queue";
    res.Detail = detail;
    return res;
  }

  res.Scope = "messages";
  const int64_t total = static_cast<int64_t>(ids->size());
  for (size_t i = 0; i < ids->size(); i++) {
    const std::string& id = (*ids)[i];
    if (i > 0) {
      std::this_thread::sleep_for(queuePause.Chrono());
      // If Yield fails the batch ends here. Messages already handled keep what was done to them,
      // and the rest are not tried.
      if (base::Error err = ctx.Yield()) return base::Fail(err);
    }
    auto remark = v.single(id);
    if (!remark) {
      // The error may carry the tool's whole output over several lines. The result keeps the first
      // line; the log gets the full error.
      res.Failed.push_back({id, std::string(base::ascii::TrimSpace(textfmt::firstLine(remark.error().Message())))});
      ctx.Warnf("warning: mail queue %s: %s: %v", verb, id, remark.error());
    } else {
      // A message with a remark succeeded, so it is listed and counted here and also named in
      // Warnings.
      res.Messages.push_back(id);
      res.Count++;
      if (!remark->empty()) {
        res.Warnings.push_back({id, *remark});
        ctx.Warnf("warning: mail queue %s: %s: %s", verb, id, *remark);
      }
      ctx.Logf("%s: %s", id, v.past);
    }
    // Counts messages tried, failed ones included, so progress reaches the total.
    ctx.Progress(static_cast<int64_t>(i + 1), total, "messages");
  }
  // With three ids, one success and two failures return a result with Count 1 and two entries in
  // Failed. Three failures return an error that quotes the first reason.
  if (res.Count == 0 && !res.Failed.empty())
    return base::Fail(opreg::Fail("queue_action_failed", "ids",
                                  base::Sprintf("the %s did not happen for any of the %d message(s): %s", verb, total,
                                                res.Failed.front().Reason)));
  return res;
}

// Each verb must be a key of queueVerbs; otherwise the handler answers "unknown queue action".
#define KELVRA_QUEUE_HANDLER(Name, verb)                                                    \
  base::Result<MailQueueResult> Name(opreg::Ctx& ctx, const MailQueueActionParams& p) {     \
    return runQueueAction(ctx, verb, p.IDs, p.All, p.Queue);                                \
  }
KELVRA_QUEUE_HANDLER(mailQueueDeliver, "deliver")
KELVRA_QUEUE_HANDLER(mailQueueHold, "hold")
KELVRA_QUEUE_HANDLER(mailQueueRelease, "release")
KELVRA_QUEUE_HANDLER(mailQueueDelete, "delete")
KELVRA_QUEUE_HANDLER(mailQueueBounce, "bounce")
#undef KELVRA_QUEUE_HANDLER

// ---- renderings -------------------------------------------------------------------

std::string MailQueueView::Text() const {
  // Summed from Sizes and not taken from Total, so the heading gives the whole queue even when a
  // filter hides most of it.
  int64_t sum = 0;
  std::vector<std::string> pairs;
  for (const auto& [queue, n] : Sizes) {
    sum += n;
    pairs.push_back(base::Sprintf("%s %d", queue, n));
  }
  std::string out = base::Sprintf("queue: %d message(s)", sum);
  if (!Sizes.empty()) out += " — " + textfmt::Join(pairs, ", ");
  if (OldestSeconds > 0) out += "; oldest " + textfmt::humanDuration(OldestSeconds);
  out += "\n";
  // An empty queue ends here as well, below "queue: 0 message(s)".
  if (Messages.empty()) return out + "nothing matches this filter";
  // Header and rows share this format so the columns line up. The sender is clipped to the 28
  // characters of its column; the recipient comes last and needs no width.
  const char* row = "%-16s %-9s %-17s %-9s %-28s %s\n";
  out += "\n" + base::Sprintf(row, "QUEUE ID", "QUEUE", "ARRIVED", "SIZE", "FROM", "TO");
  for (const postq::Message& m : Messages) {
    std::string to = "-";
    if (!m.Recipients.empty()) {
      to = m.Recipients.front().To;
      // Three recipients show as the first one followed by "(+2)".
      if (m.Recipients.size() > 1) to = base::Sprintf("%s (+%d)", to, m.Recipients.size() - 1);
    }
    out += base::Sprintf(row, m.ID, m.Queue, m.At.UTC().Format("2006-01-02 15:04"), textfmt::humanBytes(m.Size),
                         m.From.empty() ? std::string("-") : textfmt::clip(m.From, 28), to);
  }
  if (Truncated) out += "(truncated — narrow the filter or lower --limit)";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string MailQueueResult::Text() const {
  // Count means something only for named messages, so the whole-queue form prints no number.
  std::string out = Scope == "queue" ? base::Sprintf("%s: the whole queue", Action)
                                     : base::Sprintf("%s: %d message(s)", Action, Count);
  if (!Detail.empty()) out += base::Sprintf(" (%s)", Detail);
  // Failures come before warnings, in the same row form; the text does not mark which is which.
  for (const auto* list : {&Failed, &Warnings})
    for (const MailQueueFailure& f : *list) out += base::Sprintf("\n  %s: %s", f.ID, f.Reason);
  return out;
}

}  // namespace kelvra::mailsec
