/*
 * Turns the content a user typed for a DNS record into the one form that is stored, or refuses it
 * with a message naming the type and the field. normalizeContent is the entry: it trims and bounds
 * the text, normalizeFields picks the normaliser for the type, and loadFault then tests the result
 * against the rules for zone files. Most normalisers cut the text with splitContent, check fields
 * from left to right with dnsUint, normalizeHostname or normalizeHex, and print them again in a
 * fixed layout. No state is kept between calls.
 */
#include "dnsrecord/content.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "dns/model.hpp"
#include "state/addresses.hpp"
#include "zone/master_file.hpp"

namespace kelvra::dnsrecord {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

using base::kMaxHostname;
using base::kMaxLabel;
// A character-string in DNS carries its length in one octet, hence 255. The refusal in
// normalizeTXT spells the number out in its text, so the two have to change together.
constexpr int kMaxTXTString = 255;

// The tags a CA acts on, in byte order (the refusal lists them so).
constexpr std::array<std::string_view, 7> kCAATags = {"contactemail", "contactphone", "iodef", "issue",
                                                      "issuemail",    "issuevmc",     "issuewild"};

// Lengths are in hex characters, two for each byte: a SHA-1 digest of 20 bytes gives 40. An empty
// list tells normalizeHex to accept any even length; normalizeDS admits types 1 to 4, so it
// doesn't get that far.
std::vector<int> dsDigestLengths(int64_t digestType) {
  switch (digestType) {
    case 1: return {40};
    case 2:
    case 3: return {64};
    case 4: return {96};
  }
  return {};
}

// Matching type 1 is SHA-256, 32 bytes or 64 hex characters; type 2 is SHA-512, 64 bytes or 128.
std::vector<int> tlsaDataLengths(int64_t matching) {
  switch (matching) {
    case 1: return {64};
    case 2: return {128};
  }
  return {};  // 0: the full certificate or key, any even length
}

// Plain ASCII ranges, so neither the locale nor a negative char value can change the answer.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Any type other than 1 gets the SHA-256 length; normalizeSSHFP has already limited the type to 1
// or 2.
std::vector<int> sshfpLengths(int64_t fpType) { return fpType == 1 ? std::vector<int>{40} : std::vector<int>{64}; }

// The fields from `from` on, joined by single spaces.
std::string rest(const std::vector<std::string>& f, size_t from) {
  // Clamping to the field count yields an empty result when `from` lies past the end, instead of
  // an iterator outside the vector. Runs of blanks between fields shrink to one space, while
  // blanks inside quotes survive because splitContent keeps a quoted part in one field.
  std::vector<std::string> tail(f.begin() + static_cast<std::ptrdiff_t>(std::min(from, f.size())), f.end());
  return dns::Join(tail, " ");
}

// A value inside double quotes, escaped the way the node stores CAA values
// and URI targets: backslashes doubled, non-printable characters escaped.
std::string storeQuoted(std::string_view v) { return base::Quote(v); }

// A value that begins with a double quote loses its outer quotes; it must
// then end with one too.
bool unquoteOuter(std::string& v) {
  if (v.empty() || v.front() != '"') return true;
  // A lone quote is both first and last character, so the size test is needed to refuse it. On
  // refusal v is left as it was, and callers quote it in their message. Two quotes with nothing
  // between them give an empty value.
  if (v.size() < 2 || v.back() != '"') return false;
  v = v.substr(1, v.size() - 2);
  return true;
}

// A number reading of an LOC field ("reads as a decimal number").
bool isNumber(std::string_view s) { return !s.empty() && base::ParseFloat(s).has_value(); }

// For types whose whole content is one name. The final false refuses the root as a target.
Result<std::string> normalizeHostTarget(std::string_view type, std::string_view content) {
  auto f = splitContent(content);
  if (f.size() != 1) return Fail(contentError(type, "a single hostname", content));
  return normalizeHostname(type, "target", f[0], false);
}

Result<std::string> normalizeAddress(std::string_view type, std::string_view content) {
  bool v4 = type == "A";
  auto ip = state::ParseIP(content);
  // A parse failure is tested first; after that the family must fit the type. For A, v4 is true
  // and an IPv6 text makes IsV6 true, so the two are equal and the content is refused; for AAAA an
  // IPv4 text makes both false, with the same result.
  if (!ip || state::IsV6(content) == v4)
    return Fail(Errorf(v4 ? "%q is not an IPv4 address" : "%q is not an IPv6 address", content));
  // Written from the parsed address and not from the input, so the stored spelling is the
  // formatter's.
  return state::FormatIP(*ip);
}

}  // namespace

const std::vector<std::string>& acceptedTypes() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<std::string> types = {"A",   "AAAA",  "CNAME", "MX",  "TXT",   "NS",    "SRV",
                                                 "CAA", "PTR",   "SPF",   "TLSA", "SSHFP", "NAPTR", "DS",
                                                 "ALIAS", "HTTPS", "SVCB", "LOC", "URI",   "SMIMEA"};
  return types;
}

// The comparison is exact: "MX" is found, "mx" is not.
bool acceptedType(std::string_view type) {
  const auto& t = acceptedTypes();
  return std::find(t.begin(), t.end(), type) != t.end();
}

// Builds the error for content of the wrong overall shape; callers wrap it in Fail themselves.
base::Error contentError(std::string_view type, std::string_view form, std::string_view content) {
  return Errorf("%s content must be %s: %q", type, form, content);
}

// Cuts at spaces and tabs outside double quotes and keeps quotes and backslashes in the fields, so
// callers can see how a value was written. For example, 0 issue "a b" gives three fields, the last
// being "a b" with its quotes. Runs of blanks produce no empty fields.
std::vector<std::string> splitContent(std::string_view content) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false, inQuotes = false;
  for (size_t i = 0; i < content.size(); i++) {
    char c = content[i];
    if (!inQuotes && (c == ' ' || c == '\t')) {
      // A moved-from string has an unspecified value, so cur is cleared before the next field is
      // collected.
      if (open) out.push_back(std::move(cur)), cur.clear(), open = false;
      continue;
    }
    open = true;
    cur += c;
    if (c == '\\') {
      // The byte after a backslash is taken along unseen: an escaped quote doesn't open or close a
      // quoted part, and an escaped blank doesn't end the field. A backslash at the very end stays
      // as a single character.
      if (i + 1 < content.size()) cur += content[++i];
    } else if (c == '"') {
      inQuotes = !inQuotes;
    }
  }
  // An unclosed quote is not an error here: everything after it, blanks included, ends up in this
  // last field.
  if (open) out.push_back(std::move(cur));
  return out;
}

// Reads a whole number from 0 to max, both included. Text that isn't a number and a number out of
// range get the same message, which names the range.
Result<int64_t> dnsUint(std::string_view type, std::string_view field, std::string_view text, int64_t max) {
  auto n = base::ParseInt(text);
  if (!n || *n < 0 || *n > max) return Fail(Errorf("%s %s must be a number between 0 and %d: %q", type, field, max, text));
  return *n;
}

Result<std::string> normalizeHostname(std::string_view type, std::string_view field, std::string_view value,
                                      bool allowRoot) {
  std::string_view v = base::ascii::TrimSpace(value);
  // The root is settled before the trailing dot is removed; otherwise it would turn into an empty
  // name and be refused for an empty label.
  if (v == ".") {
    if (allowRoot) return std::string(".");
    return Fail(Errorf("%s %s cannot be the root", type, field));
  }
  if (v.empty()) return Fail(Errorf("%s %s is empty", type, field));
  if (v.find_first_of(" \"'\\/@") != std::string_view::npos)
    return Fail(Errorf("%s %s is not a hostname: %q", type, field, v));
  std::string_view name = v;
  // Length and labels are counted without the closing dot, and the return adds it again, so
  // "mail.example.com" and "mail.example.com." both give "mail.example.com.". Letter case is kept.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > kMaxHostname) return Fail(Errorf("%s %s is longer than 253 characters", type, field));
  size_t start = 0;
  // Takes one label per round and stops after the one with no dot behind it. Empty labels are
  // caught at every position: "a..b" fails in its second round, and "a..", which has lost one dot
  // above, fails on the empty text after the other.
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return Fail(Errorf("%s %s has an empty label: %q", type, field, v));
    if (label.size() > kMaxLabel)
      return Fail(Errorf("%s %s has a label longer than 63 characters: %q", type, field, label));
    if (label.front() == '-' || label.back() == '-')
      return Fail(Errorf("%s %s has a label starting or ending with a hyphen: %q", type, field, label));
    for (size_t i = 0; i < label.size();) {
      char c = label[i];
      // Underscore and asterisk are allowed beyond the usual letters, digits and hyphen, because
      // record targets may be service names or wildcards.
      if (isAlnum(c) || c == '-' || c == '_' || c == '*') {
        i++;
        continue;
      }
      // The whole character is cut out for the message, so a letter of several bytes is shown
      // intact and not as a broken first byte. The minimum of 1 ensures that the message never
      // quotes an empty piece.
      size_t n = std::max<size_t>(1, base::utf8::DecodeRune(label.substr(i)).size);
      return Fail(Errorf("%s %s contains %q, which is not allowed in a hostname", type, field, label.substr(i, n)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The limits are checked above with this field's own words; what is left is the A-labels.
  if (std::string why = base::hostnameProblem(name); !why.empty())
    return Fail(Errorf("%s %s is not a name DNS carries: %s", type, field, why));
  return std::string(name) + ".";
}

// Accepts hex in either case and with blanks anywhere, and returns it in lower case without
// blanks. An empty `lengths` leaves just the rule that the count is even, since two characters
// make a byte.
Result<std::string> normalizeHex(std::string_view type, std::string_view field, std::string_view value,
                                 const std::vector<int>& lengths) {
  std::string hex;
  for (char c : value)
    if (!base::ascii::IsSpace(c)) hex += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (hex.empty()) return Fail(Errorf("%s %s is empty", type, field));
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    return Fail(Errorf("%s %s is not hexadecimal: %q", type, field, hex));
  int n = static_cast<int>(hex.size());
  if (n % 2 != 0) return Fail(Errorf("%s %s has an odd number of hex characters (%d)", type, field, n));
  // Checked last, so a stray character or an odd count is reported as such and not as a wrong
  // length. The message lists the accepted lengths joined by "or".
  if (!lengths.empty() && std::find(lengths.begin(), lengths.end(), n) == lengths.end()) {
    std::vector<std::string> want;
    for (int l : lengths) want.push_back(std::to_string(l));
    return Fail(Errorf("%s %s should be %s hex characters for this algorithm, not %d", type, field,
                       dns::Join(want, " or "), n));
  }
  return hex;
}

Result<std::string> normalizeMX(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() != 2)
    return Fail(contentError("MX", "\"<preference> <mail host>\", for example \"10 mail.example.com\"", content));
  auto pref = dnsUint("MX", "preference", f[0], 65535);
  if (!pref) return Fail(pref.error());
  // Preference 0 with the root as host is the null MX, which says that the domain takes no mail.
  // It has to be let through before normalizeHostname, which refuses the root here; "10 ." is
  // therefore an error.
  if (*pref == 0 && f[1] == ".") return std::string("0 .");
  auto host = normalizeHostname("MX", "mail host", f[1], false);
  if (!host) return Fail(host.error());
  return base::Sprintf("%d %s", *pref, *host);
}

Result<std::string> normalizeSRV(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() != 4)
    return Fail(contentError(
        "SRV", "\"<priority> <weight> <port> <target>\", for example \"10 5 443 sip.example.com\"", content));
  int64_t n[3];
  const char* names[3] = {"priority", "weight", "port"};
  for (int i = 0; i < 3; i++) {
    auto v = dnsUint("SRV", names[i], f[i], 65535);
    if (!v) return Fail(v.error());
    n[i] = *v;
  }
  // The root is allowed: as an SRV target it states that the service is not offered at this name.
  auto target = normalizeHostname("SRV", "target", f[3], true);
  if (!target) return Fail(target.error());
  return base::Sprintf("%d %d %d %s", n[0], n[1], n[2], *target);
}

Result<std::string> normalizeTXT(std::string_view type, std::string_view content) {
  // Content that does not begin with a quote is one plain text, handed over whole for quoting.
  // Content that does is taken as already written in quoted strings; the loop below merely checks
  // it, and it is returned unchanged.
  if (content.empty() || content.front() != '"') return dns::QuoteTXT(content);
  bool inQuotes = false;
  int count = 0;
  for (size_t i = 0; i < content.size(); i++) {
    char c = content[i];
    if (inQuotes) {
      if (c == '\\') {
        i++;  // the escaped byte counts as one, whatever it is
        count++;
      } else if (c == '"') {
        inQuotes = false;
        // The count starts anew at each opening quote, so the limit holds for one string and not
        // for the record: two strings of 200 bytes pass, a single one of 256 does not.
        if (count > kMaxTXTString)
          return Fail(Errorf(
              "%s has a quoted string of %d bytes; the protocol allows 255 per string (split it into several "
              "\"…\" \"…\" parts)",
              type, count));
      } else {
        count++;
      }
    } else if (c == '"') {
      inQuotes = true;
      count = 0;
    } else if (c != ' ' && c != '\t') {
      // Between the strings just blanks may stand, so "a"b is refused at the b.
      return Fail(Errorf("%s content mixes quoted and unquoted text: %q", type, content));
    }
  }
  if (inQuotes) return Fail(Errorf("%s content has an unclosed quote: %q", type, content));
  return std::string(content);
}

Result<std::string> normalizeCAA(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 3)
    return Fail(contentError("CAA", "\"<flag> <tag> <value>\", for example 0 issue \"letsencrypt.org\"", content));
  auto flag = dnsUint("CAA", "flag", f[0], 255);
  if (!flag) return Fail(flag.error());
  // The tag is stored in lower case, while the refusal below shows it as it was typed.
  std::string tag = base::ascii::ToLower(f[1]);
  if (std::find(kCAATags.begin(), kCAATags.end(), tag) == kCAATags.end()) {
    std::vector<std::string> all(kCAATags.begin(), kCAATags.end());
    return Fail(Errorf("CAA tag %q is not one a resolver acts on (%s)", f[1], dns::Join(all, ", ")));
  }
  // An unquoted value may contain blanks: the fields after the tag are joined again. Thus 0 ISSUE
  // letsencrypt.org is stored as 0 issue "letsencrypt.org".
  std::string value = rest(f, 2);
  if (!unquoteOuter(value)) return Fail(Errorf("CAA value has an unclosed quote: %q", value));
  // Runs after the outer quotes are gone, so any quote still found is inside the value, even one
  // with a backslash before it.
  if (value.find('"') != std::string::npos) return Fail(Errorf("CAA value cannot contain a quote: %q", value));
  return base::Sprintf("%d %s %s", *flag, tag, storeQuoted(value));
}

// Serves TLSA and SMIMEA, which share one layout; `type` is used for the messages. The matching
// type must be read before the data because it decides how long the data has to be.
Result<std::string> normalizeTLSA(std::string_view type, std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 4)
    return Fail(contentError(type, "\"<usage> <selector> <matching type> <certificate association data>\"", content));
  auto usage = dnsUint(type, "usage", f[0], 3);
  if (!usage) return Fail(usage.error());
  auto selector = dnsUint(type, "selector", f[1], 1);
  if (!selector) return Fail(selector.error());
  auto matching = dnsUint(type, "matching type", f[2], 2);
  if (!matching) return Fail(matching.error());
  // The data may be spread over several fields, as zone files often break long hex; normalizeHex
  // drops the joining blanks.
  auto data = normalizeHex(type, "certificate association data", rest(f, 3), tlsaDataLengths(*matching));
  if (!data) return Fail(data.error());
  return base::Sprintf("%d %d %d %s", *usage, *selector, *matching, *data);
}

Result<std::string> normalizeSSHFP(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 3) return Fail(contentError("SSHFP", "\"<algorithm> <fingerprint type> <fingerprint>\"", content));
  // Parsed directly and not through dnsUint, so that the refusal can name the algorithms instead
  // of giving a bare range. The fingerprint type below is handled the same way.
  auto alg = base::ParseInt(f[0]);
  if (!alg || *alg < 1 || *alg > 6)
    return Fail(Errorf(
        "SSHFP algorithm must be 1 (RSA), 2 (DSA), 3 (ECDSA), 4 (Ed25519), 5 (XMSS) or 6 (Ed448): %q", f[0]));
  auto fpType = base::ParseInt(f[1]);
  if (!fpType || *fpType < 1 || *fpType > 2)
    return Fail(Errorf("SSHFP fingerprint type must be 1 (SHA-1) or 2 (SHA-256): %q", f[1]));
  auto fp = normalizeHex("SSHFP", "fingerprint", rest(f, 2), sshfpLengths(*fpType));
  if (!fp) return Fail(fp.error());
  return base::Sprintf("%d %d %s", *alg, *fpType, *fp);
}

Result<std::string> normalizeDS(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 4) return Fail(contentError("DS", "\"<key tag> <algorithm> <digest type> <digest>\"", content));
  auto tag = dnsUint("DS", "key tag", f[0], 65535);
  if (!tag) return Fail(tag.error());
  // Zero is excluded, unlike in the fields read with dnsUint; beyond that, any number up to 255 is
  // accepted.
  auto alg = base::ParseInt(f[1]);
  if (!alg || *alg < 1 || *alg > 255)
    return Fail(Errorf("DS algorithm must be the DNSSEC algorithm number of the key (8, 13, …): %q", f[1]));
  auto dt = base::ParseInt(f[2]);
  if (!dt || *dt < 1 || *dt > 4)
    return Fail(Errorf("DS digest type must be 1 (SHA-1), 2 (SHA-256), 3 (GOST) or 4 (SHA-384): %q", f[2]));
  // The digest type fixes the length: with type 2, two fields of 32 characters are joined to the
  // 64 that SHA-256 needs.
  auto digest = normalizeHex("DS", "digest", rest(f, 3), dsDigestLengths(*dt));
  if (!digest) return Fail(digest.error());
  return base::Sprintf("%d %d %d %s", *tag, *alg, *dt, *digest);
}

Result<std::string> normalizeNAPTR(std::string_view content) {
  auto f = splitContent(content);
  // The count can be exact although a quoted part may hold blanks, because splitContent keeps each
  // quoted part in one field.
  if (f.size() != 6)
    return Fail(contentError(
        "NAPTR", "\"<order> <preference> \"<flags>\" \"<service>\" \"<regexp>\" <replacement>\"", content));
  auto order = dnsUint("NAPTR", "order", f[0], 65535);
  if (!order) return Fail(order.error());
  auto pref = dnsUint("NAPTR", "preference", f[1], 65535);
  if (!pref) return Fail(pref.error());
  const char* names[3] = {"flags", "service", "regexp"};
  for (int i = 0; i < 3; i++) {
    const std::string& q = f[2 + i];
    // Quotes are required and stay in the stored text. The size test refuses a field that is one
    // single quote.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"')
      return Fail(Errorf("NAPTR %s must be quoted: %q", names[i], q));
  }
  // The root is allowed and stands for "no replacement", as used when the regexp does the
  // rewriting.
  auto repl = normalizeHostname("NAPTR", "replacement", f[5], true);
  if (!repl) return Fail(repl.error());
  return base::Sprintf("%d %d %s %s %s %s", *order, *pref, f[2], f[3], f[4], *repl);
}

Result<std::string> normalizeSVCB(std::string_view type, std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 2)
    return Fail(contentError(type, "\"<priority> <target> [key=value …]\", for example \"1 . alpn=h2,h3\"", content));
  auto prio = dnsUint(type, "priority", f[0], 65535);
  if (!prio) return Fail(prio.error());
  auto target = normalizeHostname(type, "target", f[1], true);
  if (!target) return Fail(target.error());
  for (size_t i = 2; i < f.size(); i++) {
    size_t eq = f[i].find('=');
    // A parameter needs a key before its equals sign; no-default-alpn is the one that may come
    // without a value. An empty value passes, so "port=" is accepted here and "=443" is not.
    if (f[i] != "no-default-alpn" && (eq == std::string::npos || eq == 0))
      return Fail(Errorf("%s parameter %q must be key=value (alpn=h2,h3 · port=8443 · ipv4hint=…)", type, f[i]));
  }
  if (*prio == 0 && f.size() > 2)
    return Fail(Errorf("%s in alias mode (priority 0) carries no parameters: %q", type, content));
  std::string out = base::Sprintf("%d %s", *prio, *target);
  // Parameters are copied in the order and spelling given; just the blanks between them change.
  for (size_t i = 2; i < f.size(); i++) out += " " + f[i];
  return out;
}

Result<std::string> normalizeURI(std::string_view content) {
  auto f = splitContent(content);
  if (f.size() < 3) return Fail(contentError("URI", "\"<priority> <weight> \"<target URI>\"\"", content));
  auto prio = dnsUint("URI", "priority", f[0], 65535);
  if (!prio) return Fail(prio.error());
  auto weight = dnsUint("URI", "weight", f[1], 65535);
  if (!weight) return Fail(weight.error());
  std::string target = rest(f, 2);
  if (!unquoteOuter(target)) return Fail(Errorf("URI target has an unclosed quote: %q", target));
  // Tested after unquoting, so a pair of quotes with nothing inside is reported as empty and not
  // as lacking a scheme.
  if (target.empty()) return Fail(base::New("URI target is empty"));
  if (target.find(':') == std::string::npos)
    return Fail(Errorf("URI target must be a URI with a scheme (https:…, mailto:…): %q", target));
  return base::Sprintf("%d %d %s", *prio, *weight, storeQuoted(target));
}

// The coordinates have a variable number of fields, so a shared cursor, `at`, moves through them:
// latitude must be read before longitude, and what is left after both is altitude, size and the
// two precisions.
Result<std::string> normalizeLOC(std::string_view content) {
  auto f = splitContent(content);
  size_t at = 0;
  // Gives an empty string past the end. The cursor can then run on when fields are missing, and
  // the reader of that field reports the error instead of indexing out of range.
  auto field = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
  auto axis = [&](std::string_view name, int64_t max, std::string_view letters, char pos,
                  char neg) -> Result<std::string> {
    auto deg = dnsUint("LOC", std::string(name) + " degrees", field(at++), max);
    if (!deg) return Fail(deg.error());
    int64_t minutes = 0;
    double seconds = 0;
    // Minutes and seconds are optional, and whether the next field is a number tells them from the
    // letter. Seconds are looked for only after minutes: "52 N" becomes "52 0 0.000 N", and "52 22
    // 23 N" becomes "52 22 23.000 N".
    if (isNumber(field(at))) {
      auto m = dnsUint("LOC", std::string(name) + " minutes", field(at++), 59);
      if (!m) return Fail(m.error());
      minutes = *m;
      if (isNumber(field(at))) {
        std::string s = field(at++);
        double v = *base::ParseFloat(s);
        // Written as a negated range so that a value that is not a number, for which every
        // comparison is false, is refused too.
        if (!(v >= 0 && v < 60)) return Fail(Errorf("LOC %s seconds must be between 0 and 60: %q", name, s));
        seconds = v;
      }
    }
    std::string h = field(at++);
    for (char& c : h)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (h.size() != 1 || (h[0] != pos && h[0] != neg))
      return Fail(Errorf("LOC %s must end in %s: %q", name, letters, content));
    return base::Sprintf("%d %d %.3f %s", *deg, minutes, seconds, h);
  };
  auto lat = axis("latitude", 90, "N or S", 'N', 'S');
  if (!lat) return Fail(lat.error());
  auto lon = axis("longitude", 180, "E or W", 'E', 'W');
  if (!lon) return Fail(lon.error());
  // The altitude is required, so at least one field must follow the longitude letter.
  if (at >= f.size())
    return Fail(contentError("LOC", "\"<lat> N <lon> E <altitude>m\", for example \"52 22 23 N 4 53 32 E 0m\"", content));
  // The last three values are defaults for fields left out; the altitude is always overwritten, as
  // the check above guarantees it is present.
  double metres[4] = {0, 1, 10000, 10};  // altitude, size, horizontal and vertical precision
  for (size_t i = 0; at + i < f.size(); i++) {
    // A fifth value is refused before it could be written past the end of the array.
    if (i == 4)
      return Fail(contentError(
          "LOC", "at most altitude, size, horizontal and vertical precision after the coordinates", content));
    // Lower-casing lets "10M" pass as well as "10m", and the unit may be left out.
    std::string v = base::ascii::ToLower(f[at + i]);
    if (v.ends_with('m')) v.pop_back();
    auto n = base::ParseFloat(v);
    if (!n) return Fail(Errorf("LOC altitude, size, horizontal and vertical precision are metres: %q", f[at + i]));
    metres[i] = *n;
  }
  // All four metre values are written even when defaulted: "52 22 23 N 4 53 32 E 0m" is stored as
  // "52 22 23.000 N 4 53 32.000 E 0.00m 1.00m 10000.00m 10.00m".
  return base::Sprintf("%s %s %.2fm %.2fm %.2fm %.2fm", *lat, *lon, metres[0], metres[1], metres[2], metres[3]);
}

namespace {

Result<std::string> normalizeFields(std::string_view type, std::string_view c) {
  if (type == "A" || type == "AAAA") return normalizeAddress(type, c);
  if (type == "CNAME" || type == "ALIAS" || type == "NS" || type == "PTR") return normalizeHostTarget(type, c);
  if (type == "MX") return normalizeMX(c);
  if (type == "TXT" || type == "SPF") return normalizeTXT(type, c);
  if (type == "SRV") return normalizeSRV(c);
  if (type == "CAA") return normalizeCAA(c);
  if (type == "TLSA" || type == "SMIMEA") return normalizeTLSA(type, c);
  if (type == "SSHFP") return normalizeSSHFP(c);
  if (type == "DS") return normalizeDS(c);
  if (type == "NAPTR") return normalizeNAPTR(c);
  if (type == "SVCB" || type == "HTTPS") return normalizeSVCB(type, c);
  if (type == "URI") return normalizeURI(c);
  if (type == "LOC") return normalizeLOC(c);
  // Reached by types outside acceptedTypes, since each type listed there has a branch above. Such
  // content passes unchanged and is left to the load check.
  return std::string(c);
}

// Why a zone file could not carry the normalised content; the loader's own
// checks, so that nothing is stored that the zone then fails to load on. An
// SVCB port left empty is taken as the record rules take it.
std::optional<std::string> loadFault(std::string_view type, std::string_view normalised) {
  std::string data(normalised);
  if (type == "SVCB" || type == "HTTPS") {
    std::vector<std::string> f = splitContent(normalised);
    // Removed from the checked copy alone; the stored content keeps its "port=".
    f.erase(std::remove(f.begin(), f.end(), "port="), f.end());
    data = dns::Join(f, " ");
  }
  return zone::masterDataFault(type, data);
}

}  // namespace

// The order matters: trimming comes first so that blanks alone count as empty, the size limit
// applies to the trimmed input, and the load check needs the normalised text because that is what
// a zone file would carry.
Result<std::string> normalizeContent(std::string_view type, std::string_view content) {
  std::string_view c = base::ascii::TrimSpace(content);
  if (c.empty()) return Fail(base::New("empty record content"));
  if (c.size() > kMaxContent)
    return Fail(Errorf("%s content is %d bytes; the largest record this server writes is %d", type, c.size(),
                       kMaxContent));
  auto out = normalizeFields(type, c);
  if (!out) return out;
  // The fault is passed as an argument and not as the format, so a percent sign in it is printed
  // as it stands.
  if (auto f = loadFault(type, *out)) return Fail(Errorf("%s", *f));
  return out;
}

}  // namespace kelvra::dnsrecord
