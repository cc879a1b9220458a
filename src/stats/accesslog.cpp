/*
 * Cuts an access log line into a record of views and sorts requests into bots and page views. The
 * parser works from left to right: client, bracketed time, quoted request, then the words and
 * quoted fields after it, each step passing on the text that is left. It copies no field, so a
 * record is good only as long as its line. The lookup tables are built at compile time and never
 * written, so calls share no changing state.
 */
#include "stats/accesslog.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "stats/store.hpp"

namespace kelvra::stats {
namespace {

// Reads exactly n digits at `at`. v is overwritten before a bad byte is found, so it means
// something only when the result is true. Callers pass at most 18 digits, which int64_t holds.
bool digits(std::string_view s, size_t at, size_t n, int64_t& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// "01/Mar/2026:12:00:00 +0000"
bool parseTime(std::string_view s, int64_t& unix) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length comes first because the fixed indexes here and below rely on it: 20 bytes of date
  // and clock, a space and 5 bytes of offset make 26.
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':' || s[20] != ' ')
    return false;
  int64_t day, year, hour, min, sec, oh, om;
  if (!digits(s, 0, 2, day) || !digits(s, 7, 4, year) || !digits(s, 12, 2, hour) || !digits(s, 15, 2, min) ||
      !digits(s, 18, 2, sec) || !digits(s, 22, 2, oh) || !digits(s, 24, 2, om))
    return false;
  int64_t month = 0;
  for (size_t i = 0; i < kMonths.size() && month == 0; i++)
    if (s[3] == kMonths[i][0] && s[4] == kMonths[i][1] && s[5] == kMonths[i][2]) month = int64_t(i) + 1;
  // The month is tested before daysIn sees it, since 0 stands for a name that was not found. The
  // day limit follows month and year, so 31/Feb is refused.
  if (month == 0 || day < 1 || day > daysIn(year, month) || hour > 23 || min > 59 || sec > 59 || om > 59) return false;
  if (s[21] != '+' && s[21] != '-') return false;
  int64_t offset = oh * 3600 + om * 60;
  if (s[21] == '-') offset = -offset;
  // The logged clock is local time, so the signed offset is subtracted: 13:00 at +0100 gives 46800
  // - 3600 = 43200, which is 12:00 UTC.
  unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return true;
}

// The white space that separates words: ' ', \t, \n, \v, \f and \r.
struct SpaceTable {
  std::array<bool, 256> is{};
  constexpr SpaceTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) is[c] = true;
  }
};
constexpr SpaceTable kSpace;

// A plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could become a negative
// index.
bool space(char c) { return kSpace.is[static_cast<unsigned char>(c)]; }

// The offset of the first byte from `at` that may be white space (any byte
// up to ' '), or s.size(). Eight bytes at a time: a byte below 0x21 borrows
// in x - 0x21.. and, being below 0x80, keeps its top bit clear in x; a borrow
// only spills into higher bytes, so the lowest byte flagged is a true one.
size_t maybeSpace(std::string_view s, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kTops = 0x8080808080808080u;
  for (; at + 8 <= s.size(); at += 8) {
    uint64_t x;
    // memcpy reads the eight bytes at any alignment, and the loop condition keeps the read inside
    // the view.
    std::memcpy(&x, s.data() + at, 8);
    // A space gives 0x20 - 0x21 = 0xFF with its top bit set, and is flagged. 'a' gives 0x40 and is
    // not; 0xC3 gives 0xA2, but ~x clears its flag.
    if (const uint64_t low = (x - kOnes * 0x21) & ~x & kTops) {
      // The flag of byte k is bit 8k + 7, so dividing the bit number by 8 gives k. On a big-endian
      // machine a spilled borrow lands on earlier bytes, so the bytes are tested singly; a true
      // hit exists among the eight, which ends that loop.
      if constexpr (std::endian::native == std::endian::little) return at + size_t(__builtin_ctzll(low) / 8);
      while (static_cast<unsigned char>(s[at]) > ' ') at++;
      return at;
    }
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) > ' ') at++;
  return at;
}

// The next white-space-separated word from `at`.
std::string_view word(std::string_view s, size_t& at) {
  while (at < s.size() && space(s[at])) at++;
  // maybeSpace also stops at control characters such as 0x01. The loop steps over those and
  // searches again, so only the six blanks end a word.
  const size_t start = at;
  while ((at = maybeSpace(s, at)) < s.size() && !space(s[at])) at++;
  return s.substr(start, at - start);
}

// A decimal integer with an optional sign, as a whole word.
bool number(std::string_view w, int64_t& v) {
  bool neg = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    w.remove_prefix(1);
  }
  // Eighteen digits cannot overflow int64_t. Leading zeros count towards the limit, and a lone
  // sign is no number.
  if (w.empty() || w.size() > 18) return false;
  if (!digits(w, 0, w.size(), v)) return false;
  if (neg) v = -v;
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The bot markers, in their order.
constexpr std::array<std::string_view, 26> kBotMarkers = {
    "bot",     "crawl",          "spider",        "slurp",          "scanner",
    "scrape",  "curl/",          "wget",          "python-requests", "python-urllib",
    "go-http-client", "java/",   "libwww",        "okhttp",         "headlesschrome",
    "phantomjs", "facebookexternalhit", "bingpreview", "zgrab",     "masscan",
    "nmap",    "monitoring",     "uptime",        "pingdom",        "statuscake",
    "\xE6\xAA\xA2",
};

// For each first byte, the markers that start with it (as a bit set).
struct MarkerIndex {
  // One bit for each marker, so the table may hold at most 32. For 'b' the bits 0 and 17 are set,
  // for "bot" and "bingpreview".
  std::array<uint32_t, 256> by_first{};
  constexpr MarkerIndex() {
    for (size_t i = 0; i < kBotMarkers.size(); i++)
      by_first[static_cast<unsigned char>(kBotMarkers[i][0])] |= uint32_t(1) << i;
  }
};
constexpr MarkerIndex kMarkerIndex;

// The index has already matched the first byte, so comparing starts at 1. `at` must lie within the
// agent or the subtraction wraps, and markers must be lower case because only the agent is folded.
bool markerAt(std::string_view agent, size_t at, std::string_view marker) {
  if (agent.size() - at < marker.size()) return false;
  for (size_t j = 1; j < marker.size(); j++)
    if (lower(agent[at + j]) != marker[j]) return false;
  return true;
}

// The asset extensions, lower case with the dot.
constexpr std::array<std::string_view, 28> kAssetExtensions = {
    ".css", ".js",  ".mjs",  ".map", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif",
    ".svg", ".ico", ".bmp",  ".woff", ".woff2", ".ttf", ".otf", ".eot", ".mp4", ".webm",
    ".mp3", ".ogg", ".wav",  ".zip", ".gz",  ".txt", ".xml", ".json",
};

}  // namespace

std::string LogPath(std::string_view dir, std::string_view domain, std::string_view webserver) {
  std::string_view kind = webserver == "apache" || webserver == "litespeed" ? webserver : "nginx";
  std::string out(dir);
  out += "/domains/";
  out += domain;
  out += '.';
  out += kind;
  out += ".access.log";
  return out;
}

// s is a copy of the view, so a caller may pass one variable as both s and rest, as ParseLogLine
// does.
bool quoted(std::string_view s, std::string_view& inner, std::string_view& rest) {
  const void* open = std::memchr(s.data(), '"', s.size());
  if (open) {
    const size_t a = static_cast<const char*>(open) - s.data() + 1;
    const void* close = std::memchr(s.data() + a, '"', s.size() - a);
    if (close) {
      const size_t b = static_cast<const char*>(close) - s.data();
      inner = s.substr(a, b - a);
      rest = s.substr(b + 1);
      return true;
    }
  }
  inner = {};
  rest = s;
  return false;
}

bool ParseLogLine(std::string_view line, AccessLine& out) {
  out = AccessLine{};
  const void* sp = std::memchr(line.data(), ' ', line.size());
  if (!sp || sp == line.data()) return false;
  const size_t client = static_cast<const char*>(sp) - line.data();
  out.Client = line.substr(0, client);
  std::string_view rest = line.substr(client);
  const void* open = std::memchr(rest.data(), '[', rest.size());
  // Both searches start at the same place, so a ']' ahead of the '[' fails the line instead of
  // being skipped.
  const void* close = std::memchr(rest.data(), ']', rest.size());
  if (!open || !close || close < open) return false;
  const size_t a = static_cast<const char*>(open) - rest.data() + 1;
  const size_t b = static_cast<const char*>(close) - rest.data();
  if (!parseTime(rest.substr(a, b - a), out.Unix)) return false;
  rest = rest.substr(b + 1);

  std::string_view request;
  if (!quoted(rest, request, rest)) return false;
  size_t at = 0;
  const std::string_view w1 = word(request, at);
  const std::string_view w2 = word(request, at);
  if (!w2.empty()) {
    out.Method = w1;
    out.Path = w2;
  } else {
    out.Path = request;
  }

  at = 0;
  const std::string_view status = word(rest, at);
  const std::string_view bytes = word(rest, at);
  if (bytes.empty()) return false;
  // number can leave a partial value behind when it fails, 12 for "12x", so the field has to be
  // reset here.
  if (!number(status, out.Status)) out.Status = 0;
  if (bytes == "-" || !number(bytes, out.Bytes)) out.Bytes = 0;

  // rest still starts at the status, because word moves only `at`; quoted skips ahead to the next
  // quote by itself.
  if (!quoted(rest, out.Referrer, rest)) return true;
  if (!quoted(rest, out.Agent, rest)) return true;
  at = 0;
  const std::string_view size = word(rest, at);
  if (!number(size, out.RequestSize)) out.RequestSize = -1;
  const std::string_view addr = word(rest, at);
  if (addr != "-") out.ServerAddr = addr;
  return true;
}

bool IsBot(std::string_view agent) {
  if (agent.empty() || agent == "-") return true;
  for (size_t i = 0; i < agent.size(); i++) {
    uint32_t set = kMarkerIndex.by_first[static_cast<unsigned char>(lower(agent[i]))];
    while (set) {
      const int m = __builtin_ctz(set);
      // Clears the lowest set bit, so the candidates are tried in table order until none is left.
      set &= set - 1;
      if (markerAt(agent, i, kBotMarkers[size_t(m)])) return true;
    }
  }
  return false;
}

bool IsPageview(const AccessLine& l) {
  if (l.Method == "HEAD" || l.Method == "OPTIONS" || l.Status >= 400) return false;
  std::string_view path = l.Path;
  // The query and fragment go first, so that a slash or dot inside them cannot pass for part of
  // the path: "/app.JS?v=3" is judged by ".JS".
  const size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = path.substr(dot);
  if (ext.size() > 6) return true;  // longer than every asset extension
  // The length check above keeps ext within this buffer. A longer asset extension would need both
  // that limit and this size looked at again.
  char buf[8];
  for (size_t i = 0; i < ext.size(); i++) buf[i] = lower(ext[i]);
  const std::string_view low(buf, ext.size());
  for (std::string_view asset : kAssetExtensions)
    if (low == asset) return false;
  return true;
}

}  // namespace kelvra::stats
