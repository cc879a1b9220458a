#include "zone/rdata_fields.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "base/fmt.hpp"
#include "zone/master_file.hpp"

namespace kelvra::zone {

namespace {

enum class Kind {
  U8,
  U16,
  U32,
  Period,     // a 32-bit time: digits or the TTL units ("1h")
  Mnemonic8,  // an 8-bit number, or a mnemonic the library reads ("RSASHA256")
  Mnemonic16,
  Name,    // one unquoted token, read by the library
  Word,    // one token, read by the library
  Str,     // one character string: at most 255 octets
  Quoted,  // one token in double quotes, of any length
  Strs,    // the rest: character strings
  Hex,     // the rest: hex digits, an even number of them
  Salt,    // one token: "-" or hex of at most 255 octets
  Base64,  // the rest: padded base64
  Params,  // the rest: SVCB parameters
  Loc,     // the rest: a location (RFC 1876)
  Rest,    // the rest: read by the library
};

struct Layout {
  std::string_view type;
  std::initializer_list<Kind> fields;
};

using enum Kind;

// The types whose data is checked here, by their fields in order.
constexpr Layout kLayouts[] = {
    {"NS", {Name}},
    {"CNAME", {Name}},
    {"PTR", {Name}},
    {"DNAME", {Name}},
    {"MX", {U16, Name}},
    {"AFSDB", {U16, Name}},
    {"RT", {U16, Name}},
    {"KX", {U16, Name}},
    {"RP", {Name, Name}},
    {"MINFO", {Name, Name}},
    {"SOA", {Name, Name, U32, Period, Period, Period, Period}},
    {"SRV", {U16, U16, U16, Name}},
    {"TXT", {Strs}},
    {"SPF", {Strs}},
    {"HINFO", {Str, Str}},
    {"CAA", {U8, Word, Word}},
    {"SSHFP", {U8, U8, Hex}},
    {"TLSA", {U8, U8, U8, Hex}},
    {"SMIMEA", {U8, U8, U8, Hex}},
    {"DS", {U16, Mnemonic8, Mnemonic8, Hex}},
    {"CDS", {U16, Mnemonic8, Mnemonic8, Hex}},
    {"DNSKEY", {U16, U8, Mnemonic8, Base64}},
    {"CDNSKEY", {U16, U8, Mnemonic8, Base64}},
    {"KEY", {U16, U8, Mnemonic8, Base64}},
    {"CERT", {Mnemonic16, U16, Mnemonic8, Base64}},
    {"OPENPGPKEY", {Base64}},
    {"NAPTR", {U16, U16, Str, Str, Str, Name}},
    {"URI", {U16, U16, Quoted}},
    {"SVCB", {U16, Name, Params}},
    {"HTTPS", {U16, Name, Params}},
    {"NSEC3PARAM", {U8, U8, U16, Salt}},
    {"NSEC3", {U8, U8, U16, Salt, Word, Rest}},
    {"RRSIG", {Word, Mnemonic8, U8, Period, Word, Word, U16, Name, Base64}},
    {"SIG", {Word, Mnemonic8, U8, Period, Word, Word, U16, Name, Base64}},
    {"ZONEMD", {U32, U8, U8, Hex}},
    {"CSYNC", {U32, U16, Rest}},
    {"LOC", {Loc}},
};

bool restKind(Kind k) { return k == Strs || k == Hex || k == Base64 || k == Params || k == Loc || k == Rest; }

bool decimalDigit(char c) { return c >= '0' && c <= '9'; }
bool digitsOnly(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), decimalDigit); }
bool hexDigit(char c) { return decimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number as the loader reads one: digits only, leading zeros
// allowed, at most max.
bool decimal(std::string_view s, uint64_t max) {
  if (!digitsOnly(s)) return false;
  uint64_t n = 0;
  for (char c : s) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > max) return false;
  }
  return true;
}

// The octets of a character string as written (escapes as one octet each),
// or nothing for a bad escape: "\" then three digits of at most 255, or
// then any one other character.
std::optional<size_t> stringOctets(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i++, n++) {
    if (s[i] != '\\') continue;
    if (i + 1 >= s.size()) return std::nullopt;
    if (!decimalDigit(s[i + 1])) {
      i++;
      continue;
    }
    if (i + 3 >= s.size() || !decimal(s.substr(i + 1, 3), 255)) return std::nullopt;
    i += 3;
  }
  return n;
}

std::string joined(const std::vector<MasterToken>& data, size_t from) {
  std::string out;
  for (size_t i = from; i < data.size(); i++) out += data[i].text;
  return out;
}

// The octets of padded base64, or nothing when it is not.
std::optional<size_t> base64Octets(std::string_view s) {
  if (s.empty() || s.size() % 4) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '=') {
      if (i + 2 < s.size()) return std::nullopt;
      pad++;
      continue;
    }
    if (pad || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  }
  return s.size() / 4 * 3 - pad;
}

// The digest lengths the loader insists on, in octets; 0 for any.
size_t digestOctets(std::string_view type, const std::vector<MasterToken>& data) {
  if (type == "SSHFP") {
    if (data[1].text == "1") return 20;
    if (data[1].text == "2") return 32;
  }
  if (type == "DS" || type == "CDS") {
    std::string_view d = data[2].text;
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    if (d == "1") return 20;
    if (d == "2") return 32;
    if (d == "4") return 48;
  }
  return 0;
}

// The number of an SVCB parameter key, by its name or as "keyNNNNN";
// nothing for a name the library does not know.
std::optional<uint32_t> paramKey(std::string_view key) {
  static constexpr std::string_view kNames[] = {"mandatory", "alpn",     "no-default-alpn", "port",  "ipv4hint",
                                                "ech",       "ipv6hint", "dohpath",         "ohttp"};
  for (uint32_t n = 0; n < std::size(kNames); n++)
    if (key == kNames[n]) return n;
  if (key.starts_with("key") && decimal(key.substr(3), 65535)) {
    uint32_t n = 0;
    for (char c : key.substr(3)) n = n * 10 + static_cast<uint32_t>(c - '0');
    return n;
  }
  return std::nullopt;
}

// An SVCB parameter whose number the library would wrap: a "keyNNNNN" key
// or a port.
std::optional<std::string> paramFault(std::string_view type, std::string_view param) {
  const size_t eq = param.find('=');
  std::string_view key = param.substr(0, eq);
  if (key.starts_with("key") && !decimal(key.substr(3), 65535))
    return base::Sprintf("%s parameter key %q is not key0 to key65535", type, key);
  if (key == "port" && eq != std::string_view::npos && !decimal(param.substr(eq + 1), 65535))
    return base::Sprintf("%s port %q is not a number from 0 to 65535", type, param.substr(eq + 1));
  return std::nullopt;
}

// A field the library reads as a mnemonic: one beginning with a letter.
// Anything else is a number, and is held to the number's rules ("-1" and
// "+13" are no numbers, though the library would wrap them).
bool mnemonic(const MasterToken& t) {
  return !t.quoted && !t.text.empty() && std::isalpha(static_cast<unsigned char>(t.text[0]));
}

// A decimal with a fraction of at most `places` digits, in units of the
// fraction's last place ("52.5" with 2 places is 5250), optionally signed
// where `sign` allows ("+" or "+-"); nothing when it is not one or passes
// `max` units. Either side of the point may be empty, not both.
std::optional<int64_t> fixedPoint(std::string_view s, size_t places, std::string_view sign, int64_t max) {
  bool negative = false;
  if (!s.empty() && sign.find(s[0]) != std::string_view::npos) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if ((whole.empty() && frac.empty()) || (!whole.empty() && !digitsOnly(whole)) ||
      (!frac.empty() && !digitsOnly(frac)) || frac.size() > places)
    return std::nullopt;
  int64_t n = 0;
  for (char c : whole) {
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;
  }
  for (size_t i = 0; i < places; i++) n = n * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (n > max) return std::nullopt;
  return negative ? -n : n;
}

// Why a location is not one the loader takes: degrees, optional minutes
// and seconds (three decimals) and N or S, the same for the longitude with
// E or W, then the altitude from -100000.00 to 42849672.95 metres, and at
// most size, horizontal and vertical precision of at most 90000000.99
// metres, each with an optional "m" and two decimals.
std::optional<std::string> locationFault(const std::vector<MasterToken>& data) {
  for (const MasterToken& t : data)
    if (t.quoted) return base::Sprintf("field %q is quoted", t.text);
  size_t at = 0;
  auto word = [&]() { return at < data.size() ? std::string_view(data[at].text) : std::string_view(); };
  auto axis = [&](std::string_view name, uint64_t maxDegrees, std::string_view pos,
                  std::string_view neg) -> std::optional<std::string> {
    if (!decimal(word(), maxDegrees))
      return base::Sprintf("%s degrees %q are not a number from 0 to %d", name, word(), int64_t(maxDegrees));
    const bool edge = std::stoull(std::string(word())) == maxDegrees;
    at++;
    bool offEdge = false;
    if (digitsOnly(word())) {
      if (!decimal(word(), 59)) return base::Sprintf("%s minutes %q are not a number from 0 to 59", name, word());
      offEdge = std::stoull(std::string(word())) != 0;
      at++;
      if (!word().empty() && word() != pos && word() != neg) {
        auto thousandths = fixedPoint(word(), 3, "+", 59999);
        if (!thousandths) return base::Sprintf("%s seconds %q are not from 0 to 59.999", name, word());
        offEdge = offEdge || *thousandths != 0;
        at++;
      }
    }
    if (edge && offEdge) return base::Sprintf("%s is past %d degrees", name, int64_t(maxDegrees));
    if (word() != pos && word() != neg) return base::Sprintf("%s %q is not %s or %s", name, word(), pos, neg);
    at++;
    return std::nullopt;
  };
  if (auto f = axis("latitude", 90, "N", "S")) return f;
  if (auto f = axis("longitude", 180, "E", "W")) return f;
  if (at >= data.size()) return std::string("has no altitude");
  if (data.size() - at > 4)
    return base::Sprintf("has %d fields after the coordinates; it takes at most 4", int64_t(data.size() - at));
  auto metres = [](std::string_view s) { return s.ends_with('m') ? s.substr(0, s.size() - 1) : s; };
  // The altitude is stored in centimetres above 100 km below the reference.
  auto altitude = fixedPoint(metres(word()), 2, "+-", 4284967295);
  if (!altitude || *altitude < -10000000)
    return base::Sprintf("altitude %q is not from -100000.00m to 42849672.95m", word());
  const char* names[] = {"size", "horizontal precision", "vertical precision"};
  for (size_t i = 0; ++at < data.size(); i++)
    if (!fixedPoint(metres(word()), 2, "+", 9000000099))
      return base::Sprintf("%s %q is not from 0m to 90000000.99m", names[i], word());
  return std::nullopt;
}

}  // namespace

std::vector<MasterToken> locationSpelledOut(std::vector<MasterToken> data) {
  std::vector<MasterToken> out;
  out.reserve(data.size() + 4);
  size_t at = 0;
  // Each coordinate's degrees, then its minutes and seconds as given or 0.
  for (std::string_view hemispheres : {std::string_view("NS"), std::string_view("EW")}) {
    auto hemisphere = [&] {
      return at < data.size() && data[at].text.size() == 1 && hemispheres.find(data[at].text[0]) != std::string::npos;
    };
    if (at < data.size()) out.push_back(std::move(data[at++]));
    for (int field = 0; field < 2; field++) {
      if (at < data.size() && !hemisphere() && (field == 1 || digitsOnly(data[at].text)))
        out.push_back(std::move(data[at++]));
      else
        out.push_back(MasterToken{.text = "0"});
    }
    if (at < data.size()) out.push_back(std::move(data[at++]));
  }
  for (; at < data.size(); at++) out.push_back(std::move(data[at]));
  return out;
}

std::optional<std::string> rdataFieldFault(std::string_view type, const std::vector<MasterToken>& data) {
  if (!data.empty() && !data[0].quoted && data[0].text == "\\#") return std::nullopt;
  const Layout* layout = nullptr;
  for (const Layout& l : kLayouts)
    if (l.type == type) layout = &l;
  if (!layout) return std::nullopt;

  const std::vector<Kind> kinds(layout->fields);
  const bool rest = restKind(kinds.back());
  const size_t fixed = rest ? kinds.size() - 1 : kinds.size();
  // SVCB parameters and a type bitmap may be none at all (alias mode, an
  // empty bitmap); the other rests hold one field or more.
  const size_t least = kinds.back() == Params || kinds.back() == Rest ? kinds.size() - 1 : kinds.size();
  if (data.size() < least)
    return base::Sprintf("%s has %d data fields; it needs %s%d", type, int64_t(data.size()), rest ? "at least " : "",
                         int64_t(least));
  if (!rest && data.size() > kinds.size())
    return base::Sprintf("%s has %d data fields; it takes %d", type, int64_t(data.size()), int64_t(kinds.size()));

  size_t octets = 0;
  auto number = [&](size_t i, uint64_t max, size_t width) -> std::optional<std::string> {
    if (data[i].quoted || !decimal(data[i].text, max))
      return base::Sprintf("%s field %d %q is not a number from 0 to %d", type, int64_t(i + 1), data[i].text,
                           int64_t(max));
    octets += width;
    return std::nullopt;
  };
  for (size_t i = 0; i < fixed; i++) {
    const MasterToken& t = data[i];
    std::optional<std::string> f;
    switch (kinds[i]) {
      case U8: f = number(i, 0xff, 1); break;
      case U16: f = number(i, 0xffff, 2); break;
      case U32: f = number(i, 0xffffffff, 4); break;
      case Mnemonic8:
        if (!mnemonic(t)) f = number(i, 0xff, 1);
        break;
      case Mnemonic16:
        if (!mnemonic(t)) f = number(i, 0xffff, 2);
        break;
      case Period: {
        uint32_t seconds = 0;
        if (t.quoted || !parseMasterTTL(t.text, seconds))
          f = base::Sprintf("%s field %d %q is not a time of at most 4294967295 seconds", type, int64_t(i + 1),
                            t.text);
        octets += 4;
        break;
      }
      case Name:
        if (t.quoted) f = base::Sprintf("%s field %d %q is not a name", type, int64_t(i + 1), t.text);
        octets += t.text.size() + 2;
        break;
      case Str: {
        auto n = stringOctets(t.text);
        if (!n) f = base::Sprintf("%s field %d %q has a bad escape", type, int64_t(i + 1), t.text);
        else if (*n > 255)
          f = base::Sprintf("%s field %d is %d octets; a character string holds 255", type, int64_t(i + 1),
                            int64_t(*n));
        else octets += 1 + *n;
        break;
      }
      case Quoted:
        if (!t.quoted) f = base::Sprintf("%s field %d %q must be in double quotes", type, int64_t(i + 1), t.text);
        else if (auto n = stringOctets(t.text); !n)
          f = base::Sprintf("%s field %d %q has a bad escape", type, int64_t(i + 1), t.text);
        else octets += *n;
        break;
      case Salt:
        if (t.text != "-") {
          const bool hex = !t.quoted && std::all_of(t.text.begin(), t.text.end(), hexDigit) && t.text.size() % 2 == 0;
          if (!hex || t.text.size() > 510)
            f = base::Sprintf("%s salt %q is not \"-\" or hex of at most 255 octets", type, t.text);
          else octets += 1 + t.text.size() / 2;
        }
        break;
      case Word: octets += t.text.size() + 1; break;
      default: break;
    }
    if (f) return f;
  }

  if (rest) {
    switch (kinds.back()) {
      case Strs:
        for (size_t i = fixed; i < data.size(); i++) {
          auto n = stringOctets(data[i].text);
          if (!n) return base::Sprintf("%s string %d %q has a bad escape", type, int64_t(i + 1), data[i].text);
          if (*n > 255)
            return base::Sprintf("%s string %d is %d octets; a character string holds 255", type, int64_t(i + 1),
                                 int64_t(*n));
          octets += 1 + *n;
        }
        break;
      case Hex: {
        const std::string hex = joined(data, fixed);
        const bool quoted = std::any_of(data.begin() + static_cast<std::ptrdiff_t>(fixed), data.end(),
                                        [](const MasterToken& t) { return t.quoted; });
        if (quoted || !std::all_of(hex.begin(), hex.end(), hexDigit) || hex.size() % 2)
          return base::Sprintf("%s data %q is not hex of whole octets", type, hex);
        const size_t want = digestOctets(type, data);
        if (want && hex.size() / 2 != want)
          return base::Sprintf("%s digest is %d octets; its type makes it %d", type, int64_t(hex.size() / 2),
                               int64_t(want));
        octets += hex.size() / 2;
        break;
      }
      case Base64: {
        const std::string b64 = joined(data, fixed);
        auto n = base64Octets(b64);
        if (!n) return base::Sprintf("%s data %q is not padded base64", type, b64);
        octets += *n;
        break;
      }
      case Params: {
        std::vector<uint32_t> keys;
        for (size_t i = fixed; i < data.size(); i++) {
          if (data[i].quoted) continue;
          if (auto f = paramFault(type, data[i].text)) return f;
          const std::string_view key = std::string_view(data[i].text).substr(0, data[i].text.find('='));
          if (auto n = paramKey(key)) {
            if (std::find(keys.begin(), keys.end(), *n) != keys.end())
              return base::Sprintf("%s parameter %q is given twice", type, key);
            keys.push_back(*n);
          }
          octets += data[i].text.size();
        }
        break;
      }
      case Loc:
        if (auto f = locationFault(data)) return base::Sprintf("LOC %s", *f);
        octets += 16;
        break;
      default: break;
    }
  }
  if (octets > kMaxRecordData)
    return base::Sprintf("%s data is %d octets; a record carries at most %d", type, int64_t(octets),
                         int64_t{kMaxRecordData});
  return std::nullopt;
}

}  // namespace kelvra::zone
