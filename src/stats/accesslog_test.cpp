/*
 * Tests the log parser and the request classifiers in two ways. Tables of lines with expected
 * fields pin down the format, and a second, simpler parser built on plain string searches is
 * compared with the real one over whole, damaged and very long lines. Both parsers return views,
 * so each test keeps its line in a named variable while it checks the record. The generated lines
 * aim at the places where an eight-byte search could go wrong: word lengths, offsets and bytes
 * that lie close to a separator.
 */
#include "stats/accesslog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kelvra::stats {
namespace {

TEST(AccessLog, LogPath) {
  EXPECT_EQ(LogPath("/var/log/kelvra", "shop.example", "nginx"), "/var/log/kelvra/domains/shop.example.nginx.access.log");
  EXPECT_EQ(LogPath("/l", "a.example", "apache"), "/l/domains/a.example.apache.access.log");
  EXPECT_EQ(LogPath("/l", "a.example", "litespeed"), "/l/domains/a.example.litespeed.access.log");
  // The server word is matched whole and with its letter case, so even "Apache" falls back to
  // nginx.
  for (const char* other : {"", "nginx_apache", "NGINX", "Apache", "LiteSpeed"})
    EXPECT_EQ(LogPath("/l", "a.example", other), "/l/domains/a.example.nginx.access.log") << other;
}

TEST(AccessLog, ParseLogLine) {
  const std::string head = R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET /blog/?p=2 HTTP/1.1" 200 512 "-" "curl/8")";
  // The defaults are what the parser reports for absent fields, so a row can stop early: size -1,
  // and an empty referrer, agent and server.
  struct Case {
    std::string line;
    bool ok;
    int64_t unix = 0;
    std::string method, path;
    int64_t status = 0, bytes = 0, reqSize = -1;
    std::string referrer, agent, server;
  };
  // 1772366400 is 12:00 UTC on 1 March 2026. In the row with a backslash the request ends at the
  // inner quote, so the words b and HTTP/1.1" are taken as status and bytes; neither is a number
  // and both read as 0, yet the line is accepted.
  const std::vector<Case> cases = {
      {head + " 143 203.0.113.1", true, 1772366400, "GET", "/blog/?p=2", 200, 512, 143, "-", "curl/8", "203.0.113.1"},
      {head + " 143 2001:db8::1", true, 1772366400, "GET", "/blog/?p=2", 200, 512, 143, "-", "curl/8", "2001:db8::1"},
      {head + " 734", true, 1772366400, "GET", "/blog/?p=2", 200, 512, 734, "-", "curl/8", ""},  // Apache
      {head + " - -", true, 1772366400, "GET", "/blog/?p=2", 200, 512, -1, "-", "curl/8", ""},
      {head, true, 1772366400, "GET", "/blog/?p=2", 200, 512, -1, "-", "curl/8", ""},
      // The offset is taken out: 13:00 at +0100 is 12:00 UTC.
      {R"(h [01/Mar/2026:13:00:00 +0100] "GET / HTTP/1.1" 404 - "https://r.example/" "x" 10 -)", true, 1772366400,
       "GET", "/", 404, 0, 10, "https://r.example/", "x", ""},
      // Ends after the status and bytes: no referrer, no agent, size unknown.
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", true, 1772366400, "GET", "/", 200, 512, -1},
      // One word: the path is the request, no method.
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET" 400 0)", true, 1772366400, "", "GET", 400, 0, -1},
      {R"(h [01/Mar/2026:12:00:00 +0000] "" 400 0)", true, 1772366400, "", "", 400, 0, -1},
      // A status or size that is no number reads as 0.
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" abc x)", true, 1772366400, "GET", "/", 0, 0, -1},
      // No escapes inside quotes: the next quote closes the field.
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET /a\"b HTTP/1.1" 200 1)", true, 1772366400, "GET", "/a\\", 0, 0, -1},
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET /a b" 200 1 "r" "a" 5 1.2.3.4 extra)", true, 1772366400, "GET", "/a", 200,
       1, 5, "r", "a", "1.2.3.4"},
      {"", false},
      {"nospace", false},
      {R"( h [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
      {R"(h [01/Foo/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", false},
      {R"(h [31/Feb/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", false},
      {R"(h [01/Mar/2026:12:00:00] "GET / HTTP/1.1" 200 512)", false},
      {R"(h [01/Mar/2026:12:00:00 +0000 "GET / HTTP/1.1" 200 512)", false},
      {R"(h ] [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", false},
      {R"(h [01/Mar/2026:12:00:00 +0000] GET / 200 512)", false},
      {R"(h [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200)", false},
  };
  for (const auto& c : cases) {
    AccessLine l;
    ASSERT_EQ(ParseLogLine(c.line, l), c.ok) << c.line;
    // A refused line may have filled part of the record before it failed, so its fields are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(l.Time().Unix(), c.unix) << c.line;
    EXPECT_EQ(l.Time().RFC3339().back(), 'Z') << c.line;
    EXPECT_EQ(l.Method, c.method) << c.line;
    EXPECT_EQ(l.Path, c.path) << c.line;
    EXPECT_EQ(l.Status, c.status) << c.line;
    EXPECT_EQ(l.Bytes, c.bytes) << c.line;
    EXPECT_EQ(l.RequestSize, c.reqSize) << c.line;
    EXPECT_EQ(l.Referrer, c.referrer) << c.line;
    EXPECT_EQ(l.Agent, c.agent) << c.line;
    EXPECT_EQ(l.ServerAddr, c.server) << c.line;
  }
}

TEST(AccessLog, EveryMonthByItsNameAndEveryBlankBetweenWords) {
  // The names are spelled out again here, so a slip in the parser's own month table cannot hide
  // behind itself.
  const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; m++) {
    AccessLine l;
    const std::string line = std::string("h [01/") + kMonths[m] + "/2026:00:00:00 +0000] \"GET / HTTP/1.1\" 200 1";
    ASSERT_TRUE(ParseLogLine(line, l)) << line;
    EXPECT_EQ(l.Time().Month(), m + 1) << line;
    EXPECT_EQ(l.Time().Day(), 1) << line;
  }
  // The names are matched as written: other letter cases are no month.
  for (const char* name : {"mar", "MAR", "mAr"}) {
    AccessLine l;
    const std::string line = std::string("h [01/") + name + "/2026:00:00:00 +0000] \"GET / HTTP/1.1\" 200 1";
    EXPECT_FALSE(ParseLogLine(line, l)) << line;
  }
  // Tabs, vertical tabs, form feeds and carriage returns all separate words here, also in runs and
  // before the first word. The client is different: it ends only at a real space.
  AccessLine l;
  const std::string_view blanks =
      "h [01/Mar/2026:12:00:00 +0000] \"GET\t\v/x\fHTTP/1.1\" \r200\t\t7 \"r\" \"a\"\t5\v1.2.3.4";
  ASSERT_TRUE(ParseLogLine(blanks, l));
  EXPECT_EQ(l.Method, "GET");
  EXPECT_EQ(l.Path, "/x");
  EXPECT_EQ(l.Status, 200);
  EXPECT_EQ(l.Bytes, 7);
  EXPECT_EQ(l.RequestSize, 5);
  EXPECT_EQ(l.ServerAddr, "1.2.3.4");
}

// Words are found eight bytes at a time: every blank ends a long word at any
// offset, and the other bytes up to ' ' (control characters), DEL and UTF-8
// bytes are part of a word.
TEST(AccessLog, LongWordsEndAtTheirFirstBlank) {
  // The NUL is built by count because a string literal would end at it. The two bytes of
  // "\xc3\xa9" both have the top bit set, which the eight-byte test must not take for a blank.
  const std::string inWord[] = {"a", std::string(1, '\x01'), std::string(1, '\x1f'), std::string(1, '\x7f'),
                                "\xc3\xa9", std::string(1, '\x00'), "!"};
  for (const char blank : {' ', '\t', '\n', '\v', '\f', '\r'})
    for (const std::string& odd : inWord)
      for (size_t n = 1; n <= 40; n++) {
        // The odd bytes are added whenever the length so far is 2 modulo 5, so they move through
        // the eight-byte steps as n grows. A two-byte character can make the path one byte longer
        // than n.
        std::string path = "/";
        while (path.size() < n) path += path.size() % 5 == 2 ? odd : "p";
        const std::string target = path + blank + "HTTP/1.1";
        const std::string status(n, '2');
        // The path is used twice, inside the request and as the last field. The blank and "x"
        // after the second copy make it end at the blank under test and not at the end of the
        // line.
        const std::string line = "h [01/Mar/2026:12:00:00 +0000] \"GET " + target + "\" " + status + blank +
                                 "9 \"r\" \"a\" 5 " + path + blank + "x";
        AccessLine l;
        ASSERT_TRUE(ParseLogLine(line, l)) << n << " " << int(blank);
        EXPECT_EQ(l.Path, path) << n << " " << int(blank);
        // Nineteen digits are too many for the parser, so from n = 19 on the status reads as 0.
        EXPECT_EQ(l.Status, n <= 18 ? std::stoll(status) : 0) << n << " " << int(blank);
        EXPECT_EQ(l.Bytes, 9) << n << " " << int(blank);
        EXPECT_EQ(l.ServerAddr, path) << n << " " << int(blank);
      }
}

// Fields of every length up to 40 around the field breaks (' ', '[', ']',
// '"'), holding the bytes next to a break in value (and with the top bit
// set), come out whole.
TEST(AccessLog, FieldsOfEveryLengthAroundTheirBreaks) {
  // None of these bytes is itself a separator. A search that compared loosely, for example by
  // ignoring the top bit, would take 0xa2 for a quote and cut the field short.
  const std::string near = "!#\xa2\xa0ZA\\\xdb\xdd\x1f";  // '"'+-1, '"'|0x80, ' '|0x80, '['/']'+-1 and |0x80
  // The shift starts each field at another byte of the list, so the neighbours of a separator
  // differ from field to field.
  auto fill = [&](size_t n, size_t shift) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += near[(i + shift) % near.size()];
    return out;
  };
  for (size_t n = 1; n <= 40; n++) {
    // The agent is one byte shorter than the others, so n = 1 also covers an empty pair of quotes.
    const std::string client = fill(n, 0), ref = fill(n, 3), agent = fill(n - 1, 5);
    const std::string line = client + " - - [01/Mar/2026:12:00:00 +0000] \"GET /" + fill(n, 7) +
                             " HTTP/1.1\" 200 5 \"" + ref + "\" \"" + agent + "\" 7 a";
    AccessLine l;
    ASSERT_TRUE(ParseLogLine(line, l)) << n;
    EXPECT_EQ(l.Client, client) << n;
    EXPECT_EQ(l.Unix, 1772366400) << n;
    EXPECT_EQ(l.Path, "/" + fill(n, 7)) << n;
    EXPECT_EQ(l.Referrer, ref) << n;
    EXPECT_EQ(l.Agent, agent) << n;
    EXPECT_EQ(l.RequestSize, 7) << n;
    EXPECT_EQ(l.ServerAddr, "a") << n;
    // A ']' before the '[' (at any distance) is no time.
    const std::string early = client + " ]" + std::string(n, '-') + " [01/Mar/2026:12:00:00 +0000] \"GET /\" 200 5";
    EXPECT_FALSE(ParseLogLine(early, l)) << n;
  }
}

// The fields as the format reads them, cut with plain searches of the
// whole line: what the parser must give for any line.
struct plainFields {
  bool whole = false;  // the client, a bracketed text, the request, and two words after it
  std::string_view client, time, method, path, status, bytes, referrer, agent, size, addr;
};

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// find returns npos when nothing is found, and the minimum turns that into the end of the text. At
// the end the word is empty and `at` stays there, so further calls are harmless.
std::string_view plainWord(std::string_view s, size_t& at) {
  at = std::min(s.size(), s.find_first_not_of(kBlanks, at));
  const size_t end = std::min(s.size(), s.find_first_of(kBlanks, at));
  const std::string_view w = s.substr(at, end - at);
  at = end;
  return w;
}

bool plainQuoted(std::string_view s, size_t from, std::string_view& inner, size_t& after) {
  const size_t a = s.find('"', from);
  // The npos test keeps a + 1 from wrapping round to 0, which would restart the search at the
  // front of the line.
  const size_t b = a == std::string_view::npos ? a : s.find('"', a + 1);
  if (b == std::string_view::npos) return false;
  inner = s.substr(a + 1, b - a - 1);
  after = b + 1;
  return true;
}

// Works with offsets into the one line where the parser keeps cutting views shorter, so the two
// are unlikely to share a slip in the arithmetic. The time is only cut out here, not judged.
plainFields plainParse(std::string_view line) {
  plainFields f;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return f;
  f.client = line.substr(0, sp);
  // Both searches start at the client's end, so brackets inside the client do not count.
  const size_t open = line.find('[', sp), close = line.find(']', sp);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return f;
  f.time = line.substr(open + 1, close - open - 1);
  std::string_view request;
  size_t rest, at = 0;
  if (!plainQuoted(line, close + 1, request, rest)) return f;
  const std::string_view w1 = plainWord(request, at), w2 = plainWord(request, at);
  f.method = w2.empty() ? "" : w1;
  f.path = w2.empty() ? request : w2;
  at = rest;
  f.status = plainWord(line, at);
  f.bytes = plainWord(line, at);
  if (f.bytes.empty()) return f;
  // Set before the optional fields are tried: a missing or unclosed referrer or agent still leaves
  // a whole line.
  f.whole = true;
  size_t after;
  // The search resumes behind the request and not behind the bytes word, as in the parser. A line
  // whose bytes word is "r" with its quotes therefore gives r as the referrer too.
  if (!plainQuoted(line, rest, f.referrer, after)) return f;
  if (!plainQuoted(line, after, f.agent, after)) return f;
  f.size = plainWord(line, after);
  f.addr = plainWord(line, after);
  return f;
}

// A number as the fields hold one: an optional sign and 1 to 18 digits.
std::optional<int64_t> plainNumber(std::string_view w) {
  const bool neg = !w.empty() && w[0] == '-';
  if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.remove_prefix(1);
  if (w.empty() || w.size() > 18 || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // stoll throws on text that is no number or does not fit; the check above has ruled out both.
  const int64_t v = std::stoll(std::string(w));
  return neg ? -v : v;
}

// Whether the parser gives what plainParse cuts, for the line as a view
// followed by bytes that would break its fields if read.
void expectPlain(const std::string& line, const std::string& context) {
  // The bytes around the line are bait: a parser that read past its end would find a quote, a
  // bracket or a blank there and report other fields.
  const std::string held = "@" + line + "\" ] [ \"\t";
  const std::string_view view = std::string_view(held).substr(1, line.size());
  const plainFields f = plainParse(view);
  AccessLine got;
  const bool ok = ParseLogLine(view, got);
  AccessLine atTime;
  // The plain parser cannot read a time, so the cut text goes into a minimal line and through the
  // real one. It holds no ']', since it was cut at the first, and so is cut the same way again.
  // The value of the time is left to the other tests; this checks that the right text was used.
  const std::string timeLine = "h [" + std::string(f.time) + "] \"\" 0 0";
  const bool timeReads = f.whole && ParseLogLine(timeLine, atTime);
  // The parser must accept exactly the lines that are whole and whose time reads.
  ASSERT_EQ(ok, timeReads) << context;
  if (!ok) return;
  EXPECT_EQ(got.Client, f.client) << context;
  EXPECT_EQ(got.Unix, atTime.Unix) << context;
  EXPECT_EQ(got.Method, f.method) << context;
  EXPECT_EQ(got.Path, f.path) << context;
  EXPECT_EQ(got.Status, plainNumber(f.status).value_or(0)) << context;
  // "-" is no number to plainNumber either; it is named here to mirror the rule for the field.
  EXPECT_EQ(got.Bytes, f.bytes == "-" ? 0 : plainNumber(f.bytes).value_or(0)) << context;
  EXPECT_EQ(got.Referrer, f.referrer) << context;
  EXPECT_EQ(got.Agent, f.agent) << context;
  EXPECT_EQ(got.RequestSize, plainNumber(f.size).value_or(-1)) << context;
  EXPECT_EQ(got.ServerAddr, f.addr == "-" ? "" : f.addr) << context;
  // The views point into the line itself.
  for (std::string_view v : {got.Client, got.Path, got.Referrer, got.Agent, got.ServerAddr})
    if (!v.empty()) {
      // Equal text would also pass for a copy, so the addresses are checked. Empty views are left
      // out because an unset one points nowhere.
      EXPECT_TRUE(v.data() >= view.data() && v.data() + v.size() <= view.data() + view.size()) << context;
    }
}

// Lines whole and broken in every field, with fields long enough to cross
// the parser's eight-byte steps at every offset, cut as plain searches
// of the line cut them.
TEST(AccessLog, FieldsAsPlainSearchesCutThem) {
  const std::string when = "[01/Mar/2026:12:00:00 +0000]";
  // Quotes do not end words. In the row with 200"512" that whole text is the status, which reads
  // as 0, and "r" is the bytes word; the same quotes are then read again as referrer 512 and agent
  // r. The 19-digit numbers lie just past the parser's limit and the 18-digit one just within it.
  // The literal after \x01 is split because the hex escape would otherwise swallow the digits that
  // follow.
  const std::vector<std::string> table = {
      "192.0.2.9 - - " + when + " \"GET /a HTTP/1.1\" 200 512 \"https://r.example/\" \"Mozilla/5.0 (X11)\" 143 ::1",
      "h " + when + " \"GET /a\" 200 512 \"r\" \"a\" - -",
      "h " + when + " \"GET /a\" 200 512 \"r\" \"a\"",
      "h " + when + " \"GET /a\" 200 512 \"r\" \"a",
      "h " + when + " \"GET /a\" 200 512 \"r",
      "h " + when + " \"GET /a\" 200 \"r\" \"a\" 5 x",    // bytes is the quoted referrer's word
      "h " + when + " \"GET /a\"200\"512\" \"r\" 5",      // words run through quotes
      "h " + when + " \"GET /a\" 200",
      "h " + when + " \"GET /a\"",
      "h " + when + " \"GET /a",
      "h " + when + " GET /a 200 1",
      "h " + when,
      "h [01/Mar/2026:12:00:00 +0000 \"GET /\" 200 1",
      "h ] " + when + " \"GET /\" 200 1",
      "h ]01/Mar/2026:12:00:00 +0000] \"GET /\" 200 1",   // a time between two ']'
      "h ]01/Mar/2026:12:00:00 +0000][ \"GET /\" 200 1",
      "h [01/Mar/2026:12:00:00 +0000[ \"GET /\" 200 1",
      "h ]\"GET /\" 200 1 [01/Mar/2026:12:00:00 +0000",   // the time runs to the end
      "h [ " + when + " \"GET /\" 200 1",
      "h " + when + "] \"GET /\" 200 1",
      "h\t" + when + " \"GET /\" 200 1",                   // no ' ' before the time: the client runs on
      "h\tx y " + when + " \"GET /\" 200 1",
      " h " + when + " \"GET /\" 200 1",
      "h",
      "",
      " ",
      "h \"[01/Mar/2026:12:00:00 +0000]\" \"GET /\" 200 1",
      "h " + when + " \"\t GET \v /a \f HTTP/1.1 \r\" \r200\t\t7 \"r\" \"a\"\t5\v1.2.3.4",
      "h " + when + " \"  \" 200 1",
      "h " + when + " \" one \" 200 1",
      "h " + when + " \"GET /a\" +200 -5 \"r\" \"a\" +7 -",
      "h " + when + " \"GET /a\" 1234567890123456789 123456789012345678 \"r\" \"a\" 1234567890123456789 x",
      "h " + when + " \"GET /a\" 2\x01" "00 5\x1f \"r\" \"a\" 5\x7f x",
      "h " + when + " \"GET /a\xff\" 200 5 \"\xc3\xa9\" \"\xe6\xaa\xa2\" 5 \xff",
      std::string("h ") + when + " \"GET /\0a\" 200 5 \"r\0\" \"a\" 5 x\0y",
  };
  for (const std::string& line : table) expectPlain(line, line);

  // Whole lines with fields of every length up to 150 of bytes next to the
  // marks, then with a few bytes changed into marks or blanks.
  const std::string filler = "ab!#\x1f\x21\x5a\x5c\x5e\xa0\xa2\xdb\xdd-09";
  // '-', '+', '0' and 0x01 separate nothing, but they can turn a number into something else or a
  // field into a lone "-".
  const std::string marks = " \t\n\v\f\r\"[]-+0\x01";
  // The seed is fixed, so a failing round gives the same line again when the test is rerun.
  std::mt19937_64 rng(7);
  auto field = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += filler[rng() % filler.size()];
    return out;
  };
  // The agent shrinks while the other fields grow, so short fields also occur far into a long
  // line. The client has at least one byte, since an empty one would fail every line of that
  // round.
  for (size_t n = 0; n <= 150; n++) {
    const std::string line = field(n + 1) + " - " + field(n) + " " + when + " \"GET /" + field(n) + " HTTP/1.1\" 200 " +
                             std::to_string(n) + " \"" + field(n) + "\" \"" + field(150 - n) + "\" " +
                             std::to_string(n * 7) + " " + field(n % 20 + 1);
    expectPlain(line, "whole " + std::to_string(n));
    for (int round = 0; round < 40; round++) {
      std::string broken = line;
      // One to four changes for each copy. Inserting and erasing also shift all later bytes, which
      // moves the remaining fields to other offsets.
      for (int k = 1 + int(rng() % 4); k > 0; k--) {
        const size_t at = rng() % broken.size();
        const char c = marks[rng() % marks.size()];
        switch (rng() % 3) {
          case 0: broken[at] = c; break;
          case 1: broken.insert(broken.begin() + std::ptrdiff_t(at), c); break;
          default: broken.erase(at, 1);
        }
      }
      expectPlain(broken, "broken " + std::to_string(n) + "." + std::to_string(round));
    }
  }
  // Long fields: marks thousands of bytes apart, and a line of 65,535 bytes.
  for (size_t n : {1000, 4095, 4096, 20000}) {
    const std::string pad(n, 'p');
    const std::string line =
        pad + " " + pad + " " + when + " \"GET /" + pad + "\" 200 " + pad + " \"" + pad + "\" \"" + pad + "\" 5 x";
    expectPlain(line, "long " + std::to_string(n));
    // The agent is never closed, so the search for its quote runs to the very end of the line and
    // must not find the one that expectPlain puts behind it.
    expectPlain("h " + when + " \"GET /" + pad + "\" 200 5 \"r\" \"" + pad, "open " + std::to_string(n));
  }
  std::string longest = "h " + when + " \"GET /a\" 200 5 \"r\" \"";
  // The 4 leaves room for the closing quote, a space, the 5 and the last space, which brings the
  // line to exactly 65,535 bytes.
  longest += std::string(65535 - longest.size() - 4, 'a') + "\" 5 ";
  ASSERT_EQ(longest.size(), 65535u);
  expectPlain(longest, "65535");
}

TEST(AccessLog, Quoted) {
  std::string_view inner, rest;
  EXPECT_TRUE(quoted(R"(x "a b" tail)", inner, rest));
  EXPECT_EQ(inner, "a b");
  EXPECT_EQ(rest, " tail");
  // The variables still hold the results of the call above, so this also shows that a failure
  // clears inner and hands back the whole input as rest.
  EXPECT_FALSE(quoted(R"(x "open)", inner, rest));
  EXPECT_EQ(inner, "");
  EXPECT_EQ(rest, R"(x "open)");
}

// The near misses matter most: "my curl tool" lacks the slash of the marker "curl/", "bo" ends
// before "bot" does, and the second CJK text differs from the marker in its last byte only.
TEST(AccessLog, IsBot) {
  struct Case {
    std::string agent;
    bool bot;
  } cases[] = {
      {"", true},
      {"-", true},
      {"Mozilla/5.0 (compatible; Googlebot/2.1)", true},
      {"curl/8.5.0", true},
      {"my curl tool", false},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", false},
      {"JAVA/11", true},
      {"Mozilla HeadlessChrome/119", true},
      {"UptimeRobot/2.0", true},
      {"StatusCake", true},
      {"Mozilla \xE6\xAA\xA2 x", true},  // the one CJK marker
      {"Mozilla \xE6\xAA\xA3 x", false},
      {"python-urllib/3", true},
      {"bo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBot(c.agent), c.bot) << c.agent;
}

// Only the last segment counts, so the dots in "/archive.old/" and "/a.b/page" are ignored, and
// only its last dot, so "/download.tar.gz" is judged by ".gz". Redirects and status 101 pass
// because the limit is 400.
TEST(AccessLog, IsPageview) {
  struct Case {
    std::string method, path;
    int64_t status;
    bool page;
  } cases[] = {
      {"GET", "/", 200, true},
      {"GET", "/index.php", 200, true},
      {"GET", "/app.JS?v=3", 200, false},
      {"GET", "/download.tar.gz", 200, false},
      {"GET", "/archive.old/", 200, true},
      {"GET", "/a.b/page", 200, true},
      {"GET", "/feed.xml#top", 200, false},
      {"GET", "/font.woff2", 200, false},
      {"GET", "/page.html", 200, true},
      {"HEAD", "/", 200, false},
      {"OPTIONS", "/", 200, false},
      {"GET", "/", 404, false},
      {"GET", "/", 301, true},
      {"GET", "/", 101, true},
  };
  for (const auto& c : cases) {
    // Built by hand, since the check reads just these three fields; the views point into the case,
    // which outlives the record.
    AccessLine l;
    l.Method = c.method;
    l.Path = c.path;
    l.Status = c.status;
    EXPECT_EQ(IsPageview(l), c.page) << c.method << " " << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace kelvra::stats
