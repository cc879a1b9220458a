// What the advisory rows share, and the blocklist row.
#include "advisor/rows.hpp"

#include <utility>

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// Builds the translatable pieces that advisory rows are made of, and the row that reports
// blocklist listings. checkBlocklist starts from advisoryRow, collects pieces for its one outcome,
// with listingMsgs telling each listing, then appends measuredAgo and hands them over through
// addDetail. The pieces' texts are simply run together, so spaces, dashes and brackets belong to
// the pieces and their order makes the sentence.
const opreg::Message kSBL = opreg::New("adv.detail.rbl.reason.sbl", "SBL \u2014 a known spam source");
const opreg::Message kCSS = opreg::New("adv.detail.rbl.reason.css", "SBL CSS \u2014 a snowshoe or bulk-mail range");
const opreg::Message kXBL =
    opreg::New("adv.detail.rbl.reason.xbl", "XBL \u2014 an infected or compromised machine");
const opreg::Message kDROP =
    opreg::New("adv.detail.rbl.reason.drop", "SBL DROP \u2014 a hijacked or criminal range");
const opreg::Message kPBL = opreg::New(
    "adv.detail.rbl.reason.pbl", "PBL \u2014 an address the network's owner says should not send mail directly");

const std::pair<std::string_view, const opreg::Message*> kCodes[] = {
    {"127.0.0.2", &kSBL},  {"127.0.0.3", &kCSS},  {"127.0.0.4", &kXBL},   {"127.0.0.5", &kXBL},  {"127.0.0.6", &kXBL},
    {"127.0.0.7", &kXBL},  {"127.0.0.9", &kDROP}, {"127.0.0.10", &kPBL}, {"127.0.0.11", &kPBL},
};

void append(std::vector<opreg::Message>& to, const std::vector<opreg::Message>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

// checkBlocklist recognises a refusal by comparing the stored error with this whole text. After a
// change of wording, an error stored earlier is told by checkFailed instead, until the section is
// measured again.
std::string blocklistRefusal(std::string_view zone) {
  return base::Sprintf(
      "the resolver on this node is not allowed to query %s (Spamhaus refuses public resolvers and high-volume "
      "users) \u2014 point it at a local recursive resolver or use a Spamhaus data feed",
      zone);
}

const opreg::Message* blocklistCode(std::string_view code) {
  for (const auto& [c, msg] : kCodes)
    if (c == code) return msg;
  return nullptr;
}

opreg::Message advMsg(std::string key, std::string text, std::map<std::string, std::string> args) {
  return opreg::Message{.Key = std::move(key), .Args = std::move(args), .Text = std::move(text)};
}

NodeCheck advisoryRow(std::string name) { return NodeCheck{.Name = std::move(name), .Severity = "ok", .OK = true}; }

opreg::Message notMeasuredYet() {
  return advMsg("adv.detail.notMeasuredYet", "not measured yet (kelvctl advisor refresh)");
}
opreg::Message measureFailed(std::string_view error) {
  return advMsg("adv.detail.measureFailed", "could not be measured: " + std::string(error), {{"error", std::string(error)}});
}

// The words bring their own leading space: 3 and " sites" give "3 sites".
opreg::Message countMsg(std::string key, int64_t n, std::string_view words) {
  std::string c = std::to_string(n);
  return advMsg(std::move(key), c + std::string(words), {{"count", c}});
}

// Detail has to be emptied along with the messages: over a plain text that has no messages,
// addDetail lengthens the text but keeps no pieces.
void setDetail(NodeCheck& row, const std::vector<opreg::Message>& msgs) {
  row.DetailMsgs.clear();
  row.Detail.clear();
  row.addDetail(msgs);
}

opreg::Message sepSemicolon() { return advMsg("adv.detail.sep.semicolon", "; "); }
opreg::Message sepComma() { return advMsg("adv.detail.sep.comma", ", "); }

std::vector<opreg::Message> measuredAgo(const AdvisorProbe& probe, base::Duration window, base::Time now) {
  if (!probe.Measured()) return {};
  constexpr int64_t minute = base::Duration::Minute;
  int64_t since = now.Sub(*probe.CheckedAt).ns;
  // Halves round up: 90 s is one minute and a rest of 30 s, so 120 s; 89 s gives 60 s. A
  // measurement dated after now counts as 0.
  int64_t rounded = since <= 0 ? 0 : (since / minute + (since % minute >= minute / 2 ? 1 : 0)) * 60;
  std::string ago = textfmt::Duration(rounded);
  // Staleness is judged on the exact times, not on the rounded age, so one nanosecond past a 15
  // minute window still prints 15m, but in the stale wording.
  if (probe.Stale(window, now))
    return {advMsg("adv.detail.measuredAgoStale",
                   " \u2014 measured " + ago + " ago, which is longer ago than it should be (kelvctl advisor refresh)",
                   {{"ago", ago}})};
  return {advMsg("adv.detail.measuredAgo", " \u2014 measured " + ago + " ago", {{"ago", ago}})};
}

std::vector<opreg::Message> worstSource(std::string_view address, int64_t count) {
  std::string n = std::to_string(count);
  return {advMsg("adv.detail.worstSource", base::Sprintf(" \u2014 worst source %s with %s", address, n),
                 {{"address", std::string(address)}, {"count", n}})};
}

std::vector<opreg::Message> listingMsgs(std::string_view address, std::string_view zone,
                                        const std::vector<std::string>& codes, std::string_view reason) {
  std::map<std::string, std::string> where{{"address", std::string(address)}, {"zone", std::string(zone)}};
  std::string on = base::Sprintf("%s on %s", address, zone);
  if (reason.empty()) return {advMsg("adv.detail.rbl.listed", on, where)};
  std::vector<opreg::Message> rebuilt;
  std::string text;
  for (const std::string& code : codes) {
    const opreg::Message* known = blocklistCode(code);
    // An unknown code is passed over without a separator; the comparison below then decides
    // whether the rest still tells the stored reason.
    if (!known) continue;
    if (!rebuilt.empty()) rebuilt.push_back(sepSemicolon());
    rebuilt.push_back(*known);
  }
  for (const opreg::Message& m : rebuilt) text += m.Text;
  if (text != reason) {
    where["reason"] = std::string(reason);
    return {advMsg("adv.detail.rbl.listedFor", base::Sprintf("%s (%s)", on, reason), where)};
  }
  std::vector<opreg::Message> out{advMsg("adv.detail.rbl.listedBecause", on + " (", where)};
  append(out, rebuilt);
  out.push_back(advMsg("adv.detail.rbl.reasonsEnd", ")"));
  return out;
}

NodeCheck checkBlocklist(const AdvisorRBL& section, base::Time now) {
  NodeCheck row = advisoryRow("ip reputation");
  if (!section.Probe.Measured()) {
    row.addDetail({notMeasuredYet()});
    return row;
  }
  const std::string& err = section.Probe.Error;
  std::vector<opreg::Message> msgs;
  // Listings come before the error, so a lookup that failed for one address can't hide a listing
  // found for another.
  if (!section.Listings.empty()) {
    for (size_t i = 0; i < section.Listings.size(); i++) {
      const AdvisorListing& l = section.Listings[i];
      if (i > 0) msgs.push_back(sepSemicolon());
      append(msgs, listingMsgs(l.Address, l.Zone, l.Codes, l.Reason));
    }
    row.Severity = "crit";
    // The first listing gives the link for the whole row. Without one the field stays empty, and
    // enrich fills in the catalogue's.
    if (!section.Listings[0].Delist.empty()) row.ActionLink = section.Listings[0].Delist;
  } else if (err == blocklistRefusal(kBlocklistZone)) {
    msgs.push_back(advMsg("adv.detail.rbl.resolverRefused", "could not be checked: " + err,
                          {{"zone", std::string(kBlocklistZone)}}));
  } else if (!err.empty()) {
    msgs.push_back(checkFailed(err));
  } else {
    std::string n = std::to_string(section.Checked.size());
    msgs.push_back(advMsg("adv.detail.rbl.clean", n + " address(es) checked, none listed", {{"count", n}}));
  }
  // Goes last because its text opens with a dash and closes the sentence, whichever branch ran.
  append(msgs, measuredAgo(section.Probe, kRBLWindow, now));
  row.addDetail(msgs);
  return row;
}

opreg::Message checkFailed(std::string_view error) {
  return advMsg("adv.detail.checkFailed", "could not be checked: " + std::string(error),
                {{"error", std::string(error)}});
}

}  // namespace kelvra::advisor
