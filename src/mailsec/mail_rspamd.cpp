/*
 * Turns what Rspamd's controller answers into the records the operations return. A reader checks
 * the mail role, builds a client from the current address and password, decodes JSON into private
 * answer structs and copies what it needs into the public types, whose Text() renders them for the
 * terminal. Status alone treats a controller that fails to answer as a result and not an error.
 * Learning bypasses the HTTP client: it runs rspamc or hands over to the spool's drain. The
 * replaceable globals are read at call time, so they must be set before an operation runs.
 */
#include "mailsec/mail_rspamd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "http/client.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "mailsec/views.hpp"
#include "opreg/failure.hpp"
#include "opreg/input_text.hpp"
#include "sys/host.hpp"
#include "sys/rspamd.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {

namespace {

// The controller's answers, as far as they are read.
struct statFile {
  // The case of this name varies; rspamdStatus uppercases it before matching.
  std::string Symbol;
  int64_t Revision = 0;
};
KV_RECORD(statFile, KV_FIELD(Symbol, R"(json:"symbol")"), KV_FIELD(Revision, R"(json:"revision")"));

struct statAnswer {
  std::string Version;
  int64_t Scanned = 0;
  int64_t Learned = 0;
  // Keyed by the controller's own wording, with spaces, as in "add header". rspamdStatus looks the
  // keys up by exact text.
  std::map<std::string, int64_t> Actions;
  std::vector<statFile> Statfiles;
};
KV_RECORD(statAnswer, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(Scanned, R"(json:"scanned")"),
          KV_FIELD(Learned, R"(json:"learned")"), KV_FIELD(Actions, R"(json:"actions")"),
          KV_FIELD(Statfiles, R"(json:"statfiles")"));

// One row of /actions. An action without a threshold may carry a null value, which decodes to 0.
struct actionAnswer {
  std::string Action;
  double Value = 0;
};
KV_RECORD(actionAnswer, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Value, R"(json:"value")"));

// A rule does not name its group; rspamdSymbols adds that from the enclosing groupAnswer.
struct ruleAnswer {
  std::string Symbol;
  double Weight = 0;
  std::string Description;
};
KV_RECORD(ruleAnswer, KV_FIELD(Symbol, R"(json:"symbol")"), KV_FIELD(Weight, R"(json:"weight")"),
          KV_FIELD(Description, R"(json:"description")"));

struct groupAnswer {
  std::string Group;
  std::vector<ruleAnswer> Rules;
};
KV_RECORD(groupAnswer, KV_FIELD(Group, R"(json:"group")"), KV_FIELD(Rules, R"(json:"rules")"));

// The name can be empty, in which case rspamdHistory falls back to the key of the Symbols map.
struct symbolName {
  std::string Name;
};
KV_RECORD(symbolName, KV_FIELD(Name, R"(json:"name")"));

struct historyRow {
  // A double because the controller sends fractions of a second.
  double UnixTime = 0;
  std::string SenderMTAIP;
  std::string SenderSMTP;
  std::vector<std::string> RcptSMTP;
  std::string Action;
  double Score = 0;
  int64_t Size = 0;
  // The ordered map makes the choice of a row's symbol in rspamdHistory independent of the order
  // in the JSON.
  std::map<std::string, symbolName> Symbols;
};
KV_RECORD(historyRow, KV_FIELD(UnixTime, R"(json:"unix_time")"), KV_FIELD(SenderMTAIP, R"(json:"sender_mta_ip")"),
          KV_FIELD(SenderSMTP, R"(json:"sender_smtp")"), KV_FIELD(RcptSMTP, R"(json:"rcpt_smtp")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Score, R"(json:"score")"), KV_FIELD(Size, R"(json:"size")"),
          KV_FIELD(Symbols, R"(json:"symbols")"));

struct historyAnswer {
  std::vector<historyRow> Rows;
};
KV_RECORD(historyAnswer, KV_FIELD(Rows, R"(json:"rows")"));

constexpr const char* kRateLimitSymbol = "KELVRA_RATELIMIT_INFO";

// The role check comes first, so a node without the mail role gets that refusal and not one about
// the password. rspamdStatus does the two steps itself because it also needs the node's limits.
base::Result<rspamdClient> controller() {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  return rspamdAPI();
}

// rspamc reads -P as the path of a file holding the password (3.4 does):
// a 0600 file in the root-only secrets directory, made for the one call and
// removed after it, so the password never stands in rspamc's arguments.
base::Result<std::string> rspamcWithPasswordFile(const std::string& message, const std::string& password,
                                                 const std::vector<std::string>& args) {
  std::string dir = paths::At("/etc/kelvra/secrets");
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  std::string path = dir + "/.rspamc-XXXXXX";
  // mkostemp fills in the X's in place, so from here on path names the real file.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  std::string content = password + "\n";
  // A short write counts as a failure too, since rspamc would read a cut password.
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved at once: close and unlink may overwrite errno.
  int werr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return base::Fail(base::PathError("write", path, werr));
  }
  std::vector<std::string> argv = {"-P", path};
  argv.insert(argv.end(), args.begin(), args.end());
  // The result is held, not returned directly, so the file is removed whether rspamc succeeded or
  // failed.
  auto out = sys::RunInput(message, "rspamc", argv);
  ::unlink(path.c_str());
  return out;
}

}  // namespace

std::string rspamdControllerAddress{sys::kRspamdController};
std::function<base::Result<std::string>(opreg::Ctx& ctx)> rspamdLearnDrain =
    [](opreg::Ctx&) -> base::Result<std::string> { return base::Fail(base::New("the learning spool is not set up")); };

std::function<base::Result<std::string>()> rspamdControllerPassword = []() -> base::Result<std::string> {
  return base::Fail(base::Errorf("the spam filter's controller password is not available"));
};
std::function<base::Result<std::string>(const std::string&, const std::string&, const std::vector<std::string>&)>
    rspamcRun = rspamcWithPasswordFile;

// Does not check the role; callers do that first. A missing password fails here, before any
// connection is made.
base::Result<rspamdClient> rspamdAPI() {
  auto password = rspamdControllerPassword();
  if (!password) return base::Fail(password.error());
  const http::LocalServer server = http::localServer(rspamdControllerAddress);
  return rspamdClient{server.base, *password, server.unix_socket};
}

// A transport failure gets the hint about the service, while a status of 400 or more reports the
// status line and the trimmed body, as in "rspamd controller: 500 Internal Server Error: boom".
// Anything below 400 hands back the body.
base::Result<std::string> rspamdClient::get(const std::string& path) const {
  http::Outgoing req;
  req.url = base + path;
  req.unix_socket = unix_socket;
  req.headers = {{"Password", password}};
  // Set per request; a full status sends two, /stat and /actions.
  req.timeout = std::chrono::milliseconds(15000);
  auto answer = http::Call(req);
  if (!answer)
    return base::Fail(
        base::Errorf("rspamd controller: %w (is rspamd running? systemctl status rspamd)", answer.error()));
  if (answer->status >= 400)
    return base::Fail(
        base::Errorf("rspamd controller: %s: %s", answer->status_line, base::ascii::TrimSpace(answer->body)));
  return std::move(answer->body);
}

// The template's body lives in this source file, so a call from another one would not link without
// an explicit instantiation here.
template <class T>
base::Error rspamdClient::get(const std::string& path, T& target) const {
  auto body = get(path);
  if (!body) return body.error();
  // An empty body is a success that leaves the target as the caller initialised it.
  if (body->empty()) return nullptr;
  if (auto r = base::UnmarshalJSON(*body, target); !r) return r.error();
  return nullptr;
}

// The digit check runs before parsing so that signs and blanks give 0: "12" is 12, "-3" and "+3"
// are 0. Twenty nines pass the check but do not fit int64_t, so the failed parse gives 0 as well.
int64_t senderRuleCount(const std::string& field) {
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  auto n = base::ParseInt(field);
  return n ? *n : 0;
}

// Local facts are gathered before the controller is asked, so the limits and the rule count are
// filled in even when it is down.
base::Result<RspamdStatus> rspamdStatus(opreg::Ctx&, const RspamdStatusParams&) {
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  RspamdStatus s;
  const state::MailLimits& limits = node->Mail.Limits;
  s.MailboxRate = limits.MailboxRate();
  s.AccountRate = limits.AccountRate();
  s.NodeRate = limits.NodeRate();
  // A failed query or an empty result leaves the count at 0 and does not fail the status.
  if (auto rows = mailbox::mailRows("SELECT COUNT(*) FROM sender_rules;"); rows && !rows->empty() &&
                                                                            !rows->front().empty())
    s.SenderRules = senderRuleCount(rows->front().front());
  auto client = rspamdAPI();
  if (!client) return base::Fail(client.error());
  statAnswer stat;
  // Covers an unreachable controller, a refusal and undecodable JSON alike: Running stays false
  // and Error says why.
  if (base::Error err = client->get("/stat", stat)) {
    s.Error = err.Message();
    return s;
  }
  s.Running = true;
  s.Version = stat.Version;
  s.Scanned = stat.Scanned;
  s.LearnCount = stat.Learned;
  s.Actions = stat.Actions;
  // Uppercasing lets "bayes_spam" and "BAYES_HAM" both match. If several statfiles match one
  // class, the last one's revision stands.
  for (const statFile& f : stat.Statfiles) {
    std::string symbol = base::ascii::ToUpper(f.Symbol);
    if (symbol.find("SPAM") != std::string::npos)
      s.BayesSpam = f.Revision;
    else if (symbol.find("HAM") != std::string::npos)
      s.BayesHam = f.Revision;
  }
  // Uses find, not operator[], which would add missing actions to the map that is returned and
  // printed.
  auto count = [&](const char* action) {
    auto it = s.Actions.find(action);
    return it == s.Actions.end() ? int64_t{0} : it->second;
  };
  // With reject 2, add header 3 and rewrite subject 1 this is 6. Greylisted messages count in
  // neither sum.
  s.SpamCount = count("reject") + count("add header") + count("rewrite subject");
  s.HamCount = count("no action");
  std::vector<actionAnswer> actions;
  // Thresholds are optional: if this second request fails they stay empty and the status still
  // reads as running.
  if (!client->get("/actions", actions))
    for (const actionAnswer& a : actions) s.Thresholds[a.Action] = a.Value;
  return s;
}

base::Result<RspamdSymbols> rspamdSymbols(opreg::Ctx&, const RspamdStatusParams&) {
  auto client = controller();
  if (!client) return base::Fail(client.error());
  std::vector<groupAnswer> groups;
  if (base::Error err = client->get("/symbols", groups)) return base::Fail(err);
  RspamdSymbols out;
  for (const groupAnswer& g : groups)
    for (const ruleAnswer& r : g.Rules) out.Symbols.push_back({r.Symbol, r.Weight, g.Group, r.Description});
  // Stable, so symbols of the same name keep the order in which the controller listed them.
  std::stable_sort(out.Symbols.begin(), out.Symbols.end(),
                   [](const RspamdSymbol& a, const RspamdSymbol& b) { return a.Name < b.Name; });
  return out;
}

// Keeps the controller's row order and takes rows from the front until the limit is reached.
base::Result<RspamdHistory> rspamdHistory(opreg::Ctx&, const RspamdHistoryParams& p) {
  auto client = controller();
  if (!client) return base::Fail(client.error());
  historyAnswer answer;
  if (base::Error err = client->get("/history", answer)) return base::Fail(err);
  // 0 and -1 give 25, 500 gives 200, 3 gives 3. The sign is tested before the cast, which would
  // turn a negative into a huge size.
  size_t limit = p.Limit <= 0 ? 25 : p.Limit > 200 ? 200 : static_cast<size_t>(p.Limit);
  RspamdHistory out;
  for (const historyRow& row : answer.Rows) {
    if (out.Messages.size() >= limit) break;
    RspamdMessage m;
    // The cast drops the fraction: 1700000000.987 becomes 2023-11-14 22:13:20.
    m.At = base::Time::Unix(static_cast<int64_t>(row.UnixTime)).Format("2006-01-02 15:04:05");
    m.From = row.SenderSMTP;
    m.To = row.RcptSMTP.empty() ? "" : row.RcptSMTP.front();
    // Of several of the node's own symbols, the first in name order.
    for (const auto& [name, symbol] : row.Symbols) {
      std::string_view n = symbol.Name.empty() ? std::string_view(name) : std::string_view(symbol.Name);
      if (n.starts_with("KELVRA_")) {
        m.Symbol = std::string(n);
        break;
      }
    }
    // Must follow the loop that sets m.Symbol. Without the rate-limit symbol, "Unknown lua" is
    // passed on unchanged.
    m.Action = row.Action == "Unknown lua" && m.Symbol == kRateLimitSymbol ? "soft reject" : row.Action;
    m.Score = row.Score;
    m.Size = row.Size;
    out.Messages.push_back(std::move(m));
  }
  return out;
}

// The match is exact, so "Spam" and the empty kind are refused; a null error means the kind is
// accepted.
base::Error learnKindRefusal(std::string_view kind) {
  if (kind == "spam" || kind == "ham") return nullptr;
  return opreg::Fail("invalid_parameter", "kind", base::Sprintf(kLearnKindRefusal, kind));
}

base::Result<base::Any> rspamdLearnInput(const base::Any& params) {
  const auto* in = params.Get<RspamdLearnParams>();
  if (!in)
    return base::Fail(
        base::Errorf("rspamd learn: unexpected parameters %s", params.Type() ? params.Type()->name : "nil"));
  RspamdLearnParams p = *in;
  // A message already given wins over File, which is then not opened. The kind is not checked on
  // this path; rspamdLearn does that.
  if (!p.Message.empty() || p.Drain) return base::Any::Of(p);
  // A command without a kind is refused before its message is waited for.
  if (base::Error err = learnKindRefusal(p.Kind)) return base::Fail(err);
  auto read = opreg::ReadInputText(
      p.File, {.what = "message", .field = "message", .fileField = "file",
               .usage = "give the message on stdin or with --file: kelvctl rspamd learn spam --file /tmp/message.eml"});
  if (!read) return base::Fail(read.error());
  p.Message = std::move(*read);
  return base::Any::Of(p);
}

base::Result<RspamdLearned> rspamdLearn(opreg::Ctx& ctx, const RspamdLearnParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  // Comes before the checks on kind and message, because a drain carries neither.
  if (p.Drain) {
    auto drained = rspamdLearnDrain(ctx);
    if (!drained) return base::Fail(drained.error());
    // The empty kind is what tells RspamdLearned::Text() to print the drain's own line.
    return RspamdLearned{"", true, *drained};
  }
  if (base::Error err = learnKindRefusal(p.Kind)) return base::Fail(err);
  // Trimming serves this test only; rspamc receives the message unchanged.
  if (base::ascii::TrimSpace(p.Message).empty())
    return base::Fail(opreg::Fail("parameter_required", "message", "there is no message to learn from"));
  auto password = rspamdControllerPassword();
  if (!password) return base::Fail(password.error());
  // The kind has passed learnKindRefusal, so the command is learn_spam or learn_ham.
  auto out = rspamcRun(p.Message, *password, {"-h", rspamdControllerAddress, "learn_" + p.Kind});
  if (!out) return base::Fail(base::Errorf("rspamc learn_%s: %w", p.Kind, out.error()));
  ctx.Logf("the classifier learned one %s message", p.Kind);
  return RspamdLearned{p.Kind, true, std::string(base::ascii::TrimSpace(*out))};
}

// ---- renderings -------------------------------------------------------------------

std::string RspamdStatus::Text() const {
  if (!Running) return "rspamd is not answering: " + Error;
  std::string out = base::Sprintf("rspamd %s\n  scanned:   %d messages\n", Version, Scanned);
  // The colon is padded along with the name. A name of ten characters or more, such as "add
  // header", pushes its number to the right.
  for (const auto& [name, n] : Actions) out += base::Sprintf("  %-10s %d\n", name + ":", n);
  out += base::Sprintf("  bayes:     %d spam / %d ham learned\n", BayesSpam, BayesHam);
  out += base::Sprintf("  defaults:  threshold %d, action %s\n", DefaultThreshold, DefaultAction);
  out += base::Sprintf("  sending:   %d/h mailbox, %d/h account, %d/h node\n", MailboxRate, AccountRate, NodeRate);
  out += base::Sprintf("  senders:   %d allow/block rules on this node", SenderRules);
  return out;
}

std::string RspamdSymbols::Text() const {
  if (Symbols.empty()) return "no symbols";
  std::string out = base::Sprintf("%-32s %8s  %s\n", "SYMBOL", "SCORE", "DESCRIPTION");
  // A 70-character description is cut to 59 characters and an ellipsis.
  for (const RspamdSymbol& s : Symbols)
    out += base::Sprintf("%-32s %8.2f  %s\n", s.Name, s.Score, textfmt::clip(s.Description, 60));
  return withoutTrailingNewlines(std::move(out));
}

std::string RspamdHistory::Text() const {
  if (Messages.empty()) return "no recent messages";
  std::string out = base::Sprintf("%-20s %-30s %-30s %-12s %s\n", "WHEN", "FROM", "TO", "ACTION", "SCORE");
  for (const RspamdMessage& m : Messages)
    out += base::Sprintf("%-20s %-30s %-30s %-12s %.2f\n", m.At, textfmt::clip(m.From, 30), textfmt::clip(m.To, 30),
                         m.Action, m.Score);
  return withoutTrailingNewlines(std::move(out));
}

// Success with no kind means a drain, whose message is printed as it stands.
std::string RspamdLearned::Text() const {
  if (Success && Kind.empty()) return "[kelvra] " + Message;
  if (Success) return base::Sprintf("[kelvra] the classifier learned one %s message", Kind);
  return "[kelvra] the classifier did not learn the message: " + Message;
}

}  // namespace kelvra::mailsec
