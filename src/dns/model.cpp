/*
 * Puts DNS names, record sets and TXT or DS text into the forms the provider backends work with,
 * and says what a named provider supports. Zone::Find passes the wanted name through FQDN before
 * comparing. QuoteTXT and UnquoteTXT are counterparts: one escapes and splits, the other unescapes
 * and joins. ContractFor returns a filled Contract by value, and its Type, Carries and Proxiable
 * methods look types up trimmed and upper-cased. The only state kept between calls is
 * function-local statics: the RRSet descriptor and two compiled patterns.
 */
#include "dns/model.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kelvra::dns {

namespace {

using base::ascii::EqualFold;
using base::ascii::ToLower;
using base::ascii::TrimSpace;

}  // namespace

const base::TypeDesc* kelvra_describe(const RRSet*) {
  using kv_self = RRSet;
  // Built once, on the first call, and shared by later ones. The override below replaces only the
  // encoding; reading JSON back still goes by the field list.
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<RRSet>("RRSet", {KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Type, R"(json:"type")"),
                                               KV_FIELD(TTL, R"(json:"ttl,omitempty")"),
                                               KV_FIELD(ChangeType, R"(json:"changetype,omitempty")"),
                                               KV_FIELD(Records, R"(json:"records")")});
    // PowerDNS reads an empty set as null: write it so.
    t.encode = [](const void* p, base::Format) {
      const auto& s = *static_cast<const RRSet*>(p);
      base::Node n = base::Node::Map();
      n.members.emplace_back("name", base::Node::String(s.Name));
      n.members.emplace_back("type", base::Node::String(s.Type));
      // A TTL of 0 counts as unset and gets no key, so a DELETE set without a TTL encodes to name,
      // type, changetype and records.
      if (s.TTL != 0) n.members.emplace_back("ttl", base::Node::Number(std::to_string(s.TTL)));
      if (!s.ChangeType.empty()) n.members.emplace_back("changetype", base::Node::String(s.ChangeType));
      n.members.emplace_back("records",
                             s.Records.empty() ? base::Node::Null() : base::EncodeJSON(base::RefOf(s.Records)));
      return n;
    };
    return t;
  }();
  return &desc;
}

bool RRSet::Deleted() const { return EqualFold(ChangeType, "DELETE"); }

RRSet* Zone::Find(std::string_view name, std::string_view type) {
  std::string want = FQDN(name);
  for (RRSet& s : RRsets)
    if (EqualFold(s.Name, want) && EqualFold(s.Type, type)) return &s;
  return nullptr;
}

const RRSet* Zone::Find(std::string_view name, std::string_view type) const {
  // Casting const away is sound because the other overload only reads the zone, and the result
  // becomes const again on return.
  return const_cast<Zone*>(this)->Find(name, type);
}

std::string FQDN(std::string_view name) {
  std::string n(TrimSpace(name));
  // The empty test comes first because back() on an empty string is undefined. The root name "."
  // stays as it is.
  if (!n.empty() && n.back() != '.') n += '.';
  return n;
}

std::string DropDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view f : base::ascii::Fields(text)) out.emplace_back(f);
  return out;
}

std::string Join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Decided by index, not by whether out is empty, so an empty first text still gets its
    // separator: {"", "b"} with "," gives ",b".
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

std::string DSRData(std::string_view text) {
  // With no ";" find returns npos, and substr then takes the whole text.
  std::vector<std::string> fields = Fields(text.substr(0, text.find(';')));
  // Stops one short of the end, so a "DS" in last place, with no data behind it, never matches and
  // the result is empty. This bound also keeps f + 1 valid below.
  for (size_t f = 0; f + 1 < fields.size(); ++f) {
    if (!EqualFold(fields[f], "DS")) continue;
    std::string out;
    for (size_t k = f + 1; k < fields.size(); ++k) {
      if (!out.empty()) out += ' ';
      out += fields[k];
    }
    return out;
  }
  return "";
}

bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x, y;
  // Works on lower-cased copies, so the callers' record order is untouched. Disabled plays no part
  // in the comparison. Sorting keeps duplicates: {a, a} and {a, b} have equal sizes but still
  // differ.
  for (const Record& r : a) x.push_back(ToLower(r.Content));
  for (const Record& r : b) y.push_back(ToLower(r.Content));
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

void SortSets(std::vector<RRSet>& sets) {
  std::stable_sort(sets.begin(), sets.end(), [](const RRSet& a, const RRSet& b) {
    std::string la = ToLower(a.Name), lb = ToLower(b.Name);
    // Types compare byte by byte, relying on RRSet::Type being upper case.
    if (la == lb) return a.Type < b.Type;
    return la < lb;
  });
}

std::string QuoteTXT(std::string_view text) {
  // Escape into units that must not be split: an escape pair, or one whole
  // UTF-8 character (a stray byte on its own).
  std::vector<std::string> units;
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' || text[i] == '"') {
      units.push_back(std::string{'\\', text[i]});
      ++i;
    } else {
      base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(i));
      // A decoded size of 0 still advances by one byte, so the loop always ends.
      size_t n = d.size == 0 ? 1 : d.size;
      units.emplace_back(text.substr(i, n));
      i += n;
    }
    total += units.back().size();
  }
  std::string out = "\"";
  size_t piece = 0;
  for (const std::string& u : units) {
    // Lengths count escaped bytes, backslashes included. A unit that would pass 255 opens the next
    // string: after 254 bytes an escape pair makes 256, so the cut falls before the pair and the
    // piece ends at 254. 300 plain letters give 255 and 45.
    if (total >= 256 && piece + u.size() > 255) {
      out += "\" \"";
      piece = 0;
    }
    out += u;
    piece += u.size();
  }
  out += '"';
  return out;
}

std::string UnquoteTXT(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Text that does not open with a quote is returned trimmed but otherwise as is, so its
  // backslashes stay.
  if (t.empty() || t.front() != '"') return std::string(t);
  std::string out;
  bool inside = false, escaped = false;
  for (size_t i = 0; i < t.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(t.substr(i));
    size_t n = d.size == 0 ? 1 : d.size;
    char32_t r = d.rune;
    i += n;
    // Must be tested before the quote case, or an escaped quote would end the string.
    if (escaped) {
      base::utf8::AppendRune(out, r);
      escaped = false;
    } else if (r == U'"') {
      // Each bare quote opens or closes a string. Whatever lies between two strings is dropped, so
      // "a" "b" reads as ab.
      inside = !inside;
    } else if (inside && r == U'\\') {
      escaped = true;
    } else if (inside) {
      base::utf8::AppendRune(out, r);
    }
  }
  return out;
}

Contract ContractFor(std::string_view provider) {
  // The key is normalised for matching only; the last branch keeps the provider text as given,
  // blanks included.
  std::string key = ToLower(TrimSpace(provider));
  Contract c;
  if (key == "powerdns") {
    c.Provider = "PowerDNS";
    c.Notes = {"This nameserver serves what is written here, exactly as it is written.",
               "An ALIAS is resolved by this server on every query, so its target has to keep resolving for the name "
               "to keep answering."};
  } else if (key == "cloudflare") {
    c.Provider = "Cloudflare";
    // Keys in Types must be upper case, since Type upper-cases what it looks up.
    c.Types["ALIAS"] = {"refused",
                        "Cloudflare has no ALIAS type; it flattens a CNAME at the zone apex instead. Write a CNAME at "
                        "the apex and Cloudflare answers it with addresses (https://developers.cloudflare.com/dns/, "
                        "read 2026-09-05)"};
    c.Types["SPF"] = {"unverified",
                      "RFC 7208 §3.1 withdrew the SPF record type in 2014 and Cloudflare's own documentation publishes "
                      "SPF policies as TXT. Publish it as TXT: that is what senders look up"};
    c.Proxy = true;
    c.ProxiableTypes = {"A", "AAAA", "CNAME"};
    c.ProxiedTTL = 300;
    c.ManagesApex = true;
    c.Notes = {"Cloudflare owns the SOA and the nameservers at the apex of a zone it hosts.",
               "A proxied name answers with Cloudflare addresses, not yours.",
               "DNSSEC keys for a Cloudflare zone are held by Cloudflare; the DS for the parent comes from them.",
               "Zone transfers to secondaries are Cloudflare's, not this node's: there is no NOTIFY to send from here."};
  } else {
    c.Provider = std::string(provider);
  }
  return c;
}

TypeSupport Contract::Type(std::string_view type) const {
  auto it = Types.find(base::ascii::ToUpper(TrimSpace(type)));
  // A type without an entry counts as carried, so Types needs to list only the exceptions.
  if (it == Types.end()) return {"carried", ""};
  return it->second;
}

// "unverified" still counts as carried; only "refused" stops a type.
bool Contract::Carries(std::string_view type) const { return Type(type).Status != "refused"; }

bool Contract::Proxiable(std::string_view type) const {
  std::string t = base::ascii::ToUpper(TrimSpace(type));
  return std::find(ProxiableTypes.begin(), ProxiableTypes.end(), t) != ProxiableTypes.end();
}

const re2::RE2& CredentialNameRule() {
  // One leading letter or digit plus up to 62 more characters gives a length of 1 to 63. Upper
  // case does not match, so names have to be lower-cased beforehand.
  static const re2::RE2 rule("^[a-z0-9][a-z0-9._-]{0,62}$");
  return rule;
}

const re2::RE2& TSIGNameRule() {
  static const re2::RE2 rule("^[a-z0-9][a-z0-9._-]{0,62}$");
  return rule;
}

}  // namespace kelvra::dns
