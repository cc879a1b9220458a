/*
 * Feeds small zone files both to the import and to BIND's named-compilezone and holds the two to
 * the same outcome. A table of cases goes to expectAsBind, which writes a case's text to a
 * temporary file, has bindReads collect BIND's records, reads the same text with readZoneText, and
 * compares the two lists after canonical has evened out their spelling and sorted has dropped
 * their order. Where BIND refuses, the import must refuse as well, and its message must begin with
 * the line and reason the case gives. The last tests do without BIND: they pin the places where
 * the import means to differ from it, and the TTL parser on its own.
 */
#include "zone/master_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::zone {
namespace {

using namespace std::string_literals;

// Three lines every file of the corpus may begin with; its own lines then start at line 4.
const std::string kHead =
    "$TTL 300\n"
    "@ IN SOA ns1.example.net. host.example.net. 1 7200 3600 1209600 300\n"
    "@ IN NS ns1.example.net.\n";
// An SOA without a TTL of its own and with no $TTL before it, so its TTL comes from its minimum
// field, 300. It has to begin with "@ ": one case cuts those two characters off with substr(2) to
// put an owner and a TTL in front.
const std::string kBareSOA = "@ IN SOA ns1.example.net. host.example.net. 1 7200 3600 1209600 300\n";
// 63 octets is the longest label allowed and 64 the first refused. Four labels of 60 pass that
// check yet make too long a name under example.com: 4 * 61 octets, 8 for "example", 4 for "com"
// and 1 for the root are 257, past the 255 a name may have.
const std::string kLabel63(63, 'a'), kLabel64(64, 'a'), kLabel60(60, 'b');

// A record line as BIND's canonical dump spells it, whitespace between the
// fields made one space, lower case: "www.example.com. 300 in a 192.0.2.1".
// Hex and base64 at the end of the data are one field (BIND breaks them
// into groups).
std::string canonical(std::string_view line) {
  std::vector<std::string> f = textfmt::fields(line);
  // Owner, TTL, class and type are fields 0 to 3, so the data begins at field 4. A line of fewer
  // than four fields gets an empty type and none of the special handling below.
  const std::string type = f.size() > 3 ? base::ascii::ToLower(f[3]) : "";
  // Fields after this index are appended without a space. At f.size() no index lies past it, so by
  // default nothing is joined.
  size_t joinFrom = f.size();
  // Two data fields, 4 and 5, come before the fingerprint, whose first piece is field 6. That
  // piece still gets its space; the pieces after it do not.
  if (type == "sshfp") joinFrom = 6;
  // These types have three data fields before the hex or base64, which therefore begins at field
  // 7. A DNSKEY that ends in "AwEA AQ==" has those pieces at 7 and 8 and comes out as "AwEAAQ==",
  // the same as one written unsplit.
  if (type == "tlsa" || type == "smimea" || type == "ds" || type == "cds" || type == "dnskey" ||
      type == "cdnskey" || type == "zonemd" || type == "cert")
    joinFrom = 7;
  std::string out;
  for (size_t i = 0; i < f.size(); i++) out += (i && i <= joinFrom ? " " : "") + f[i];
  // BIND escapes an "@" that begins a name; the record library writes it bare.
  if (out.starts_with("\\@")) out.erase(0, 1);
  // The two write the same numbers of a location in their own ways ("04"
  // and "4", "0m" and "0.00m"), and BIND puts alpn's value in quotes.
  if (type == "loc" || type == "https" || type == "svcb") {
    // Splits the rebuilt line rather than reusing f, so that the "\@" already removed from the
    // owner stays removed.
    std::vector<std::string> g = textfmt::fields(out);
    out.clear();
    // Taken by reference because the words are changed in place before they are put back together.
    for (std::string& w : g) {
      if (type == "loc") {
        const bool metres = w.ends_with('m');
        // The unit comes off first so that the tests below see a bare number; it goes back on once
        // they are done.
        if (metres) w.pop_back();
        // Zeros are cut only behind a decimal point: "1.00m" becomes "1m", while "10m" has no
        // point and must keep its zero.
        if (metres && w.find('.') != std::string::npos) {
          while (w.ends_with('0')) w.pop_back();
          // "0.00" has become "0." by now; without this step the point would stay and the digit
          // test below would miss the word.
          if (w.ends_with('.')) w.pop_back();
        }
        // Drops leading zeros, "04" to "4". The emptiness check matters: all_of is true for an
        // empty word, which a lone "m" would leave behind, and stoull throws on one.
        if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
          w = std::to_string(std::stoull(w));
        if (metres) w += 'm';
      } else if (w.starts_with("alpn=\"") && w.ends_with('"')) {
        // The prefix alpn=" is 6 characters and the closing quote 1, hence size - 7: alpn="h2,h3"
        // has 12 characters and gives back the 5 of h2,h3.
        w = "alpn=" + w.substr(6, w.size() - 7);
      }
      out += (out.empty() ? "" : " ") + w;
    }
  }
  // Lowering comes last and covers the whole line, so letter case never decides a comparison, in
  // strings and base64 no more than in names.
  return base::ascii::ToLower(out);
}

// Takes its argument by value, so the caller's list keeps its order. Duplicates stay in, which
// lets a record given once too often show up as a difference.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// BIND's loader over the file: its records as canonical lines, or nothing
// with accepted false.
std::vector<std::string> bindReads(const std::string& path, bool& accepted) {
  // The checks that go beyond loading (zone integrity, host names, NS targets) are turned off, so
  // that BIND's verdict is about the syntax and the data alone. The corpus needs that: it names
  // mail and SIP hosts without giving them addresses. The "-" after -o sends the dump to standard
  // output, where it is captured.
  sys::Captured out = sys::Output(
      "named-compilezone", {"-q", "-i", "none", "-k", "ignore", "-n", "ignore", "-o", "-", "example.com", path});
  // The verdict is taken from the run's error alone, not from the text it printed.
  accepted = !out.err;
  std::vector<std::string> lines;
  // With accepted false the loop does not run at all, so a refused file yields an empty list even
  // if something was printed.
  for (size_t start = 0; accepted && start < out.text.size();) {
    // find gives npos for a last line without a line feed; the min turns that into the end of the
    // text, so the line is still read.
    size_t nl = std::min(out.text.find('\n', start), out.text.size());
    std::string_view l = std::string_view(out.text).substr(start, nl - start);
    // Comments such as "; resign=" carry no record.
    if (!base::ascii::TrimSpace(l).empty() && !l.starts_with(';')) lines.push_back(canonical(l));
    // After an unterminated last line this is one past the size, which ends the loop.
    start = nl + 1;
  }
  return sorted(lines);
}

// One zone file and the verdict expected of both readers. The verdict is shared: a case cannot say
// that one takes the file and the other refuses it, which is why the known differences have tests
// of their own.
struct BindCase {
  std::string name;
  // The whole file, not just the line under test. Being a std::string, it can hold a NUL, which
  // one case needs.
  std::string text;
  std::string refused;  // empty: BIND and the import take it; else "<line>: <reason>" of the import
};

// Each file read by the import and by named-compilezone. Where BIND takes
// the file, both give the same records; where it refuses, the import
// refuses too, naming the line and the reason.
void expectAsBind(const std::vector<BindCase>& cases) {
  // One directory serves the whole table, and each case writes its text to the same path, so the
  // file has to be written before bindReads runs.
  kelvra::testing::TempDir dir;
  for (const BindCase& c : cases) {
    const std::string path = dir.path() + "/example.com.zone";
    kelvra::testing::WriteFile(path, c.text);
    bool bindTakes = false;
    std::vector<std::string> theirs = bindReads(path, bindTakes);
    // Checks the table against BIND itself. It is an EXPECT, so the import is still tried after a
    // mismatch and both results appear in the output.
    EXPECT_EQ(bindTakes, c.refused.empty()) << c.name << ": named-compilezone disagrees with the case";
    // The name "f" becomes the front of a fault's message, as in "f:4: bad TTL ...", which the
    // comparison below counts on.
    auto ours = readZoneText(c.text, "example.com", "f");
    if (!c.refused.empty()) {
      // An ASSERT, because the next line reads the error, which a successful result does not have.
      // It returns from this function, so the cases after a failing one are not run.
      ASSERT_FALSE(ours) << c.name << ": taken";
      // Only the beginning has to match. A case may therefore stop partway through the reason, or
      // give just "4: " to pin the line and leave the wording open.
      EXPECT_TRUE(ours.error().Message().starts_with("f:" + c.refused)) << c.name << ": " << ours.error().Message();
      // A refused file has no records to compare.
      continue;
    }
    // The error in the streamed message is read only when the assertion fails, that is, when there
    // is one.
    ASSERT_TRUE(ours) << c.name << ": " << ours.error().Message();
    std::vector<std::string> lines;
    // Our records pass through the same canonical as BIND's lines; a spelling evened out on one
    // side only would show as a difference.
    for (const dns::DNSRR& rr : *ours) lines.push_back(canonical(presentationLine(rr)));
    // Compares whole lists, so a missing, extra or repeated record fails as well as a changed one.
    EXPECT_EQ(sorted(lines), theirs) << c.name;
  }
}

// The corpus of the reader's own syntax.
TEST(MasterText, ReadsTheCorpusAsBindDoes) {
  expectAsBind({
      {"lower-case $origin", kHead + "$origin sub.example.com.\nwww A 192.0.2.2\n", ""},
      {"lower-case $ttl", kHead + "$ttl 600\nwww A 192.0.2.2\n", ""},
      {"relative $ORIGIN", kHead + "$ORIGIN sub\nwww A 192.0.2.1\n@ TXT \"at sub\"\n", ""},
      {"class before TTL", kHead + "www IN 300 AAAA 2001:db8::1\nftp 60 IN A 192.0.2.3\n", ""},
      {"lower-case class and type", kHead + "www in a 192.0.2.1\n", ""},
      {"unquoted CAA value", kHead + "@ CAA 0 issue ca.example.net\n@ CAA 128 iodef mailto:ops@example.net\n", ""},
      {"TTL in units", kHead + "www 1W2d3H4m5S A 192.0.2.1\n", ""},
      {"TTL of 2^31 reads as 0", kHead + "www 2147483648 A 192.0.2.1\nftp 2147483647 A 192.0.2.2\n", ""},
      {"largest TTL reads as 0", kHead + "www 4294967295 A 192.0.2.1\n", ""},
      {"no $TTL: the SOA minimum", kBareSOA + "@ IN NS ns1.example.net.\nwww A 192.0.2.1\n", ""},
      {"no $TTL: the last TTL stated",
       "@ 600 " + kBareSOA.substr(2) + "@ NS ns1.example.net.\nwww A 192.0.2.1\nftp 60 A 192.0.2.3\nx A 192.0.2.4\n",
       ""},
      {"parentheses and comments over lines", kHead + "www ( 300 ; the TTL\n  A\n  192.0.2.9 ) ; done\n", ""},
      {"backslash-newline in a quoted string", kHead + "www TXT \"a\\\nb\"\n", ""},
      {"raw NUL in a quoted string", kHead + "www TXT \"a\0b\"\n"s, ""},
      {"escapes in strings", kHead + "www TXT \"a\\\"b\" c\\;d \"e;f\"\n", ""},
      {"generic data", kHead + "www TYPE65534 \\# 2 ab00\nftp TYPE65534 \\# 3 ( ab 00\n ff )\n", ""},
      {"escaped dot in a label", kHead + "w\\.x A 192.0.2.1\nw\\046y A 192.0.2.2\n", ""},
      {"label of 63 octets", kHead + kLabel63 + " A 192.0.2.1\n", ""},
      {"label of 64 octets", kHead + kLabel64 + " A 192.0.2.1\nftp A 192.0.2.2\n",
       "4: label longer than 63 octets in \"" + kLabel64 + "\""},
      {"name over 255 octets", kHead + kLabel60 + "." + kLabel60 + "." + kLabel60 + "." + kLabel60 + " A 192.0.2.1\n",
       "4: name longer than 255 octets: \"" + kLabel60 + "." + kLabel60 + "." + kLabel60 + "." + kLabel60 +
           ".example.com.\""},
      {"empty label", kHead + "x..y A 192.0.2.1\n", "4: empty label in \"x..y\""},
      {"TTL 1x", kHead + "www 1x A 192.0.2.1\n", "4: bad TTL \"1x\""},
      {"TTL 0x10", kHead + "www 0x10 A 192.0.2.1\n", "4: bad TTL \"0x10\""},
      {"TTL over 2^32 - 1", kHead + "www 4294967296 A 192.0.2.1\n", "4: bad TTL \"4294967296\""},
      {"$TTL 1h30", kHead + "$TTL 1h30\n", "4: bad TTL \"1h30\" in $TTL"},
      {"$TTL abc", kHead + "$TTL abc\nwww A 192.0.2.1\n", "4: bad TTL \"abc\" in $TTL"},
      {"unknown directive", kHead + "$FOO bar\nwww A 192.0.2.1\n", "4: unknown directive $FOO"},
      {"CAA flags 256", kHead + "@ CAA 256 issue \"ca.example.net\"\n",
       "4: CAA field 1 \"256\" is not a number from 0 to 255"},
      {"generic data not hex", kHead + "www TYPE65534 \\# 2 zz00\n", "4: bad hex in generic data \"zz00\""},
      {"generic data shorter than its length", kHead + "www TYPE65534 \\# 3 ab00\n",
       "4: generic data says 3 octets and holds 2"},
      {"class CH", kHead + "www CH A 192.0.2.1\n", "4: class CH is not IN"},
      {"class given twice", kHead + "www IN IN A 192.0.2.1\n", "4: unknown record type \"IN\""},
      {"two TTLs", kHead + "www 300 IN 600 A 192.0.2.1\n", "4: unknown record type \"600\""},
      {"unterminated quote", kHead + "www TXT \"abc\nftp A 192.0.2.2\n", "4: unbalanced quotes"},
      {"parenthesis left open", kHead + "www TXT ( \"abc\"\nftp A 192.0.2.2\n", "4: unbalanced parentheses"},
      {"parenthesis never opened", kHead + "www TXT \"abc\" )\n", "4: unbalanced parentheses"},
      {"empty label in the data", kHead + "www CNAME a.b..c.\n", "4: "},
      {"long label in the data", kHead + "www CNAME " + kLabel64 + "\n", "4: "},
      {"class by its number", kHead + "www CLASS1 A 192.0.2.1\nftp class001 A 192.0.2.2\n", ""},
      {"class 2 by its number", kHead + "www CLASS2 A 192.0.2.1\n", "4: class CLASS2 is not IN"},
      {"type 65535 by its number", kHead + "www TYPE65535 \\# 1 ab\n", ""},
      {"type 65536", kHead + "www TYPE65536 \\# 0\n", "4: unknown record type \"TYPE65536\""},
      {"type 0", kHead + "www TYPE0 \\# 0\n", "4: unknown record type \"TYPE0\""},
      {"a backslash ends the line", kHead + "www TXT abc\\\nftp A 192.0.2.2\n",
       "4: a backslash ends the field \"abc\\\\\""},
      {"an escaped line feed inside quotes", kHead + "www TXT \"ab\\\ncd\"\n", ""},
      {"a carriage return inside quotes", kHead + "www TXT \"a\rb\"\n", ""},
      {"line ends of CR LF", kHead + "www TXT \"ab\"\r\nftp A 192.0.2.2\r\n", ""},
  });
}

// Puts nothing between the copies, so callers that want separate fields include a leading space in
// s. For n = 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Each field of each record type at its limits and one past them. The
// record library would read the value past a limit as another value; BIND
// refuses the file, and so does the import.
TEST(MasterText, FieldsAtTheirLimits) {
  // A character string has one octet for its length, so 255 is the most it can hold and 256 the
  // first size refused.
  const std::string s255(255, 'a'), s256(256, 'a');
  // Two hex digits make an octet, so these are digests of 20, 32 and 48 octets, the lengths of
  // SHA-1, SHA-256 and SHA-384.
  const std::string h20 = repeat("ab", 20), h32 = repeat("ab", 32), h48 = repeat("ab", 48);
  // 254 strings of 255 octets with their length octets: 65,024 octets.
  const std::string txtLong = repeat(" \"" + s255 + "\"", 254);
  // 255 of them, then one of 230: 65,511, one octet more than the loader takes.
  const std::string txtPast = repeat(" \"" + s255 + "\"", 255) + " \"" + std::string(230, 'a') + "\"";
  // 4096 strings of 255 octets, each with its length octet, are 4096 * 256 = 1,048,576 octets, the
  // number the refusal states.
  const std::string txtMegabyte = repeat(" \"" + s255 + "\"", 4096);
  // Eight base64 characters, two of them padding. The cases drop one or both of those to get data
  // that is not padded.
  const std::string key = "AwEAAQ==";
  auto rec = [](std::string line) { return kHead + line + "\n"; };
  auto soa = [](std::string fields) {
    return "@ IN SOA ns1.example.net. host.example.net. " + fields + "\n@ IN NS ns1.example.net.\n";
  };
  // Field numbers in the reasons count from 1 and cover the data only, so the port of an SRV is
  // field 3. An escape such as \255 is four characters and one octet: 255 of them, 1020 characters
  // in all, still fit one string. A digest is held to the length its type sets, so type 2 with 20
  // octets is refused, while a type without a known length takes a single octet.
  expectAsBind({
      {"MX 65535", rec("@ MX 65535 mail.example.net."), ""},
      {"MX 65536", rec("@ MX 65536 mail.example.net."), "4: MX field 1 \"65536\" is not a number from 0 to 65535"},
      {"MX -1", rec("@ MX -1 mail.example.net."), "4: MX field 1 \"-1\" is not a number from 0 to 65535"},
      {"MX 0x10", rec("@ MX 0x10 mail.example.net."), "4: MX field 1 \"0x10\" is not a number"},
      {"MX 010", rec("@ MX 010 mail.example.net."), ""},
      {"MX without its host", rec("@ MX 10"), "4: MX has 1 data fields; it needs 2"},
      {"MX with a field too many", rec("@ MX 10 mail.example.net. extra"), "4: MX has 3 data fields; it takes 2"},
      {"SRV port 65535", rec("_sip._tcp SRV 65535 65535 65535 sip.example.net."), ""},
      {"SRV port 65536", rec("_sip._tcp SRV 0 0 65536 sip.example.net."), "4: SRV field 3 \"65536\" is not a number"},
      {"SRV weight 65536", rec("_sip._tcp SRV 0 65536 0 sip.example.net."), "4: SRV field 2 \"65536\""},
      {"SOA serial 4294967295", soa("4294967295 7200 3600 1209600 300"), ""},
      {"SOA serial 4294967296", soa("4294967296 7200 3600 1209600 300"),
       "1: SOA field 3 \"4294967296\" is not a number from 0 to 4294967295"},
      {"SOA minimum 4294967296", soa("1 7200 3600 1209600 4294967296"), "1: SOA field 7 \"4294967296\" is not a time"},
      {"SOA refresh in units", soa("1 2h 1h 2w 5m"), ""},
      {"CAA flags 255", rec("@ CAA 255 issue \"ca.example.net\""), ""},
      {"DNSKEY flags 65535", rec("@ DNSKEY 65535 3 8 " + key), ""},
      {"DNSKEY flags 65536", rec("@ DNSKEY 65536 3 8 " + key), "4: DNSKEY field 1 \"65536\" is not a number"},
      {"DNSKEY protocol 256", rec("@ DNSKEY 256 256 8 " + key), "4: DNSKEY field 2 \"256\" is not a number"},
      {"DNSKEY algorithm 256", rec("@ DNSKEY 256 3 256 " + key), "4: DNSKEY field 3 \"256\" is not a number"},
      {"DNSKEY key split in two", rec("@ DNSKEY 256 3 8 AwEA AQ=="), ""},
      {"DNSKEY key short of its padding", rec("@ DNSKEY 256 3 8 AwEAAQ="), "4: DNSKEY data \"AwEAAQ=\" is not padded"},
      {"DNSKEY key without padding", rec("@ DNSKEY 256 3 8 AwEAAQ"), "4: DNSKEY data \"AwEAAQ\" is not padded"},
      {"SSHFP SHA-1 of 20 octets", rec("www SSHFP 255 1 " + h20), ""},
      {"SSHFP SHA-256 of 32 octets", rec("www SSHFP 4 2 " + h32), ""},
      {"SSHFP algorithm 256", rec("www SSHFP 256 1 " + h20), "4: SSHFP field 1 \"256\" is not a number"},
      {"SSHFP odd hex", rec("www SSHFP 1 1 abc"), "4: SSHFP data \"abc\" is not hex of whole octets"},
      {"SSHFP SHA-256 of 20 octets", rec("www SSHFP 1 2 " + h20), "4: SSHFP digest is 20 octets; its type makes it 32"},
      {"SSHFP unknown type, any length", rec("www SSHFP 1 3 ab"), ""},
      {"TLSA at the limits", rec("_443._tcp TLSA 255 255 255 " + h32), ""},
      {"TLSA usage 256", rec("_443._tcp TLSA 256 1 1 " + h32), "4: TLSA field 1 \"256\" is not a number"},
      {"TLSA odd hex", rec("_443._tcp TLSA 3 1 0 abc"), "4: TLSA data \"abc\" is not hex"},
      {"TLSA without data", rec("_443._tcp TLSA 3 1 0"), "4: TLSA has 3 data fields; it needs at least 4"},
      {"DS at the limits", rec("sub DS 65535 255 2 " + h32), ""},
      {"DS SHA-384", rec("sub DS 1 13 4 " + h48), ""},
      {"DS mnemonics", rec("sub DS 1 RSASHA256 2 " + h32), ""},
      {"DS key tag 65536", rec("sub DS 65536 8 2 " + h32), "4: DS field 1 \"65536\" is not a number"},
      {"DS digest type 256", rec("sub DS 1 8 256 ab"), "4: DS field 3 \"256\" is not a number"},
      {"DS SHA-256 of 20 octets", rec("sub DS 1 8 2 " + h20), "4: DS digest is 20 octets; its type makes it 32"},
      {"NAPTR at the limits", rec("@ NAPTR 65535 65535 \"s\" \"E2U+sip\" \"\" ."), ""},
      {"NAPTR order 65536", rec("@ NAPTR 65536 0 \"s\" \"E2U+sip\" \"\" ."), "4: NAPTR field 1 \"65536\""},
      {"NAPTR service of 255 octets", rec("@ NAPTR 1 1 \"s\" \"" + s255 + "\" \"\" ."), ""},
      {"NAPTR service of 256 octets", rec("@ NAPTR 1 1 \"s\" \"" + s256 + "\" \"\" ."),
       "4: NAPTR field 4 is 256 octets; a character string holds 255"},
      {"URI at the limits", rec("_http._tcp URI 65535 65535 \"https://example.net/\""), ""},
      {"URI weight 65536", rec("_http._tcp URI 1 65536 \"https://example.net/\""), "4: URI field 2 \"65536\""},
      {"URI target unquoted", rec("_http._tcp URI 1 1 https://example.net/"), "4: URI field 3 \"https://example.net/\" must be in double quotes"},
      {"HTTPS at the limits", rec("@ HTTPS 65535 . port=65535"), ""},
      {"HTTPS priority 65536", rec("@ HTTPS 65536 . alpn=h2"), "4: HTTPS field 1 \"65536\""},
      {"HTTPS port 65536", rec("@ HTTPS 1 . port=65536"), "4: HTTPS port \"65536\" is not a number from 0 to 65535"},
      {"HTTPS key65536", rec("@ HTTPS 1 . key65536=ab"), "4: HTTPS parameter key \"key65536\""},
      {"NSEC3PARAM iterations 65536", rec("@ NSEC3PARAM 1 0 65536 -"), "4: NSEC3PARAM field 3 \"65536\""},
      {"NSEC3PARAM odd salt", rec("@ NSEC3PARAM 1 0 10 abc"), "4: NSEC3PARAM salt \"abc\""},
      {"ZONEMD serial 4294967296", rec("@ ZONEMD 4294967296 1 1 " + h48), "4: ZONEMD field 1 \"4294967296\""},
      {"CERT type 65536", rec("@ CERT 65536 1 8 " + key), "4: CERT field 1 \"65536\""},
      {"CERT key tag 65536", rec("@ CERT PKIX 65536 8 " + key), "4: CERT field 2 \"65536\""},
      {"TXT string of 255 octets", rec("@ TXT \"" + s255 + "\""), ""},
      {"TXT string of 256 octets", rec("@ TXT \"" + s256 + "\""), "4: TXT string 1 is 256 octets"},
      {"TXT escapes count as one octet", rec("@ TXT \"" + repeat("\\255", 255) + "\""), ""},
      {"TXT escape past 255", rec("@ TXT \"a\\256\""), "4: TXT string 1 \"a\\\\256\" has a bad escape"},
      {"TXT escape of one digit", rec("@ TXT a\\1"), "4: TXT string 1 \"a\\\\1\" has a bad escape"},
      {"TXT of 300 strings", rec("@ TXT" + repeat(" \"a\"", 300)), ""},
      {"TXT of 64 KB", rec("@ TXT" + txtLong), ""},
      {"TXT one octet past", rec("@ TXT" + txtPast), "4: TXT data is 65511 octets; a record carries at most 65510"},
      {"TXT of a megabyte", rec("@ TXT" + txtMegabyte), "4: TXT data is 1048576 octets"},
      {"HINFO of one field", rec("@ HINFO a"), "4: HINFO has 1 data fields; it needs 2"},
  });
}

// A field that takes a mnemonic or a number is a number unless it begins
// with a letter; a sign is no part of a number there.
TEST(MasterText, MnemonicFieldsHoldNumbersToTheirRules) {
  // A digest of 32 octets fits type 2, so the DS rows that use it are refused for their number and
  // not for the digest's length.
  const std::string h32 = repeat("ab", 32), key = "AwEAAQ==";
  auto rec = [](std::string line) { return kHead + line + "\n"; };
  // The negative numbers include some that would wrap to a valid value in one octet: -254 is 2
  // modulo 256, the very type whose digest has 32 octets, so the length check alone would not
  // catch it. Leading zeros are not a sign and pass. A digest type given by name is turned into
  // its number before the fields are checked, SHA-256 into 2.
  expectAsBind({
      {"DS algorithm -1", rec("sub DS 1 -1 2 " + h32), "4: DS field 2 \"-1\" is not a number from 0 to 255"},
      {"DS algorithm -256", rec("sub DS 1 -256 2 " + h32), "4: DS field 2 \"-256\" is not a number"},
      {"DS algorithm +13", rec("sub DS 1 +13 2 " + h32), "4: DS field 2 \"+13\" is not a number"},
      {"DS algorithm 13x", rec("sub DS 1 13x 2 " + h32), "4: DS field 2 \"13x\" is not a number"},
      {"DS digest type +2", rec("sub DS 1 13 +2 " + h32), "4: DS field 3 \"+2\" is not a number"},
      {"DS digest type -254", rec("sub DS 1 13 -254 " + h32), "4: DS field 3 \"-254\" is not a number"},
      {"DS digest type by name", rec("sub DS 1 13 SHA-256 " + h32), ""},
      {"DS with leading zeros", rec("sub DS 1 013 02 " + h32), ""},
      {"CDS algorithm -1", rec("sub CDS 1 -1 2 " + h32), "4: CDS field 2 \"-1\" is not a number"},
      {"DNSKEY algorithm -1", rec("@ DNSKEY 257 3 -1 " + key), "4: DNSKEY field 3 \"-1\" is not a number"},
      {"DNSKEY algorithm +8", rec("@ DNSKEY 257 3 +8 " + key), "4: DNSKEY field 3 \"+8\" is not a number"},
      {"DNSKEY algorithm by name", rec("@ DNSKEY 257 3 RSASHA256 " + key), ""},
      {"CDNSKEY algorithm -8", rec("@ CDNSKEY 257 3 -8 " + key), "4: CDNSKEY field 3 \"-8\" is not a number"},
      {"KEY algorithm -8", rec("@ KEY 257 3 -8 " + key), "4: KEY field 3 \"-8\" is not a number"},
      {"CERT type -1", rec("@ CERT -1 0 0 " + key), "4: CERT field 1 \"-1\" is not a number from 0 to 65535"},
      {"CERT type +1", rec("@ CERT +1 0 0 " + key), "4: CERT field 1 \"+1\" is not a number"},
      {"CERT algorithm -1", rec("@ CERT 1 0 -1 " + key), "4: CERT field 3 \"-1\" is not a number"},
      {"CERT algorithm +8", rec("@ CERT 1 0 +8 " + key), "4: CERT field 3 \"+8\" is not a number"},
      {"CERT type by name", rec("@ CERT PKIX 0 250 " + key), ""},
      {"RRSIG", rec("www RRSIG A 8 2 300 20300101000000 20200101000000 12345 example.com. " + key), ""},
      {"RRSIG algorithm by name", rec("www RRSIG A RSASHA256 2 300 20300101000000 20200101000000 12345 example.com. " + key), ""},
      {"RRSIG algorithm -1", rec("www RRSIG A -1 2 300 20300101000000 20200101000000 12345 example.com. " + key),
       "4: RRSIG field 2 \"-1\" is not a number from 0 to 255"},
      {"RRSIG algorithm +8", rec("www RRSIG A +8 2 300 20300101000000 20200101000000 12345 example.com. " + key),
       "4: RRSIG field 2 \"+8\" is not a number"},
      {"RRSIG labels 256", rec("www RRSIG A 8 256 300 20300101000000 20200101000000 12345 example.com. " + key),
       "4: RRSIG field 3 \"256\" is not a number"},
      {"RRSIG original TTL 4294967296", rec("www RRSIG A 8 2 4294967296 20300101000000 20200101000000 12345 example.com. " + key),
       "4: RRSIG field 4 \"4294967296\" is not a time"},
      {"RRSIG key tag 65536", rec("www RRSIG A 8 2 300 20300101000000 20200101000000 65536 example.com. " + key),
       "4: RRSIG field 7 \"65536\" is not a number"},
      {"SIG key tag 65536", rec("www SIG A 8 2 300 20300101000000 20200101000000 65536 example.com. " + key),
       "4: SIG field 7 \"65536\" is not a number"},
      {"NSEC3", rec("x NSEC3 1 1 12 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s A RRSIG"), ""},
      {"NSEC3 empty bitmap", rec("x NSEC3 1 1 12 - 2vptu5timamqttgl4luu9kg21e0aor3s"), ""},
      {"NSEC3 algorithm 256", rec("x NSEC3 256 1 12 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s A"),
       "4: NSEC3 field 1 \"256\" is not a number"},
      {"NSEC3 iterations 65536", rec("x NSEC3 1 1 65536 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s A"),
       "4: NSEC3 field 3 \"65536\" is not a number"},
  });
}

// A location within the ranges of RFC 1876 as BIND reads one, and one past each.
TEST(MasterText, LocationsInRange) {
  // The line feed it adds lets a case append a second record after it, as the one for the altitude
  // limits does.
  auto rec = [](std::string data) { return kHead + "x LOC " + data + "\n"; };
  // Altitude is held as an unsigned 32-bit count of centimetres from 100,000 m below the reference
  // surface. The largest, 4294967295 cm, less 10,000,000 cm is 42849672.95 m, so 42849672.96m is
  // the first value too high and -100000.01m the first too low. At 90 or 180 degrees the minutes
  // and seconds may only be zero: 90 0 0.000 passes and 90 0 0.001 does not. Locations that leave
  // out minutes or seconds are taken, and the reader spells them out before the library reads
  // them.
  expectAsBind({
      {"LOC plain", rec("52 22 23.5 N 4 53 32 E -2.5m 1m 10000m 10m"), ""},
      {"LOC degrees only", rec("52 N 4 E 0m"), ""},
      {"LOC longitude without the latitude's minutes and seconds",
       kHead + "g LOC 52 59 N 4 E 0m\nh LOC 52 59 30.5 S 4 1 W 0m\ni LOC 52 N 4 59 59.5 E 0m\n", ""},
      {"LOC at the poles and the date line", rec("90 0 0.000 S 180 0 0 W 0m"), ""},
      {"LOC altitude at its limits", rec("52 N 4 E 42849672.95m") + "y LOC 52 N 4 E -100000m\n", ""},
      {"LOC sizes at their limit", rec("52 N 4 E 0m 90000000.99m 90000000m 0.01m"), ""},
      {"LOC without units", rec("52 N 4 E 1.5 +5 .5 1."), ""},
      {"LOC altitude 43000000m", rec("52 N 4 E 43000000m"),
       "4: LOC altitude \"43000000m\" is not from -100000.00m to 42849672.95m"},
      {"LOC altitude 42849672.96m", rec("52 N 4 E 42849672.96m"), "4: LOC altitude \"42849672.96m\""},
      {"LOC altitude -100000.01m", rec("52 N 4 E -100000.01m"), "4: LOC altitude \"-100000.01m\""},
      {"LOC altitude of three decimals", rec("52 N 4 E 0.001m"), "4: LOC altitude \"0.001m\""},
      {"LOC altitude in upper case", rec("52 N 4 E 0M"), "4: LOC altitude \"0M\""},
      {"LOC without altitude", rec("52 N 4 E"), "4: LOC has no altitude"},
      {"LOC latitude 91", rec("91 N 4 E 0m"), "4: LOC latitude degrees \"91\" are not a number from 0 to 90"},
      {"LOC latitude 90 1", rec("90 1 N 4 E 0m"), "4: LOC latitude is past 90 degrees"},
      {"LOC latitude 90 0 0.001", rec("90 0 0.001 N 4 E 0m"), "4: LOC latitude is past 90 degrees"},
      {"LOC longitude 181", rec("52 N 181 E 0m"), "4: LOC longitude degrees \"181\""},
      {"LOC longitude 180 1", rec("52 N 180 1 E 0m"), "4: LOC longitude is past 180 degrees"},
      {"LOC minutes 60", rec("52 60 N 4 E 0m"), "4: LOC latitude minutes \"60\" are not a number from 0 to 59"},
      {"LOC seconds 60", rec("52 59 60 N 4 E 0m"), "4: LOC latitude seconds \"60\" are not from 0 to 59.999"},
      {"LOC seconds of four decimals", rec("52 59 59.9999 N 4 E 0m"), "4: LOC latitude seconds \"59.9999\""},
      {"LOC negative degrees", rec("-52 N 4 E 0m"), "4: LOC latitude degrees \"-52\""},
      {"LOC degrees with a fraction", rec("52.5 N 4 E 0m"), "4: LOC latitude degrees \"52.5\""},
      {"LOC lower-case hemisphere", rec("52 n 4 E 0m"), "4: LOC latitude \"n\" is not N or S"},
      {"LOC hemispheres swapped", rec("52 E 4 N 0m"), "4: LOC latitude \"E\" is not N or S"},
      {"LOC size 90000001m", rec("52 N 4 E 0m 90000001m"), "4: LOC size \"90000001m\" is not from 0m to 90000000.99m"},
      {"LOC negative size", rec("52 N 4 E 0m -1m"), "4: LOC size \"-1m\""},
      {"LOC vertical precision of three decimals", rec("52 N 4 E 0m 1m 1m 0.001m"),
       "4: LOC vertical precision \"0.001m\""},
      {"LOC a field too many", rec("52 N 4 E 0m 1m 1m 1m 1m"),
       "4: LOC has 5 fields after the coordinates; it takes at most 4"},
  });
}

// SVCB and HTTPS in alias mode and with values in RFC 9460's quoted form,
// a repeated key, and the other places where a field could change unseen.
TEST(MasterText, ServiceBindingsOwnersAndBitmaps) {
  auto rec = [](std::string line) { return kHead + line + "\n"; };
  // The lexer splits alpn="h2,h3" into alpn= and a quoted field glued to it, which the reader
  // joins into alpn=h2,h3; the value "a b" keeps its quotes because of its space. In "alpn=h2"
  // quoted as a whole there is no key outside the quotes to join to, and the line is refused. A
  // key counts as repeated under its number too: key3 is port and key1 is alpn. An owner such as
  // @www is a label, not the origin, and is escaped on the way to the library.
  expectAsBind({
      {"HTTPS alias mode", rec("@ HTTPS 0 www"), ""},
      {"SVCB alias mode", rec("_dns SVCB 0 dns.example.net."), ""},
      {"HTTPS quoted alpn", rec("@ HTTPS 1 . alpn=\"h2,h3\""), ""},
      {"HTTPS quoted ipv6hint", rec("@ HTTPS 1 . ipv6hint=\"2001:db8::1\""), ""},
      {"HTTPS quoted value with a space", rec("@ HTTPS 1 . key65000=\"a b\""), ""},
      {"HTTPS quoted port", rec("@ HTTPS 1 . port=\"443\" alpn=h2"), ""},
      {"HTTPS quoted port past 65535", rec("@ HTTPS 1 . port=\"65536\""), "4: HTTPS port \"65536\""},
      {"HTTPS several quoted", rec("@ HTTPS 1 . alpn=h2,h3 port=443 ipv4hint=\"192.0.2.1,192.0.2.2\""), ""},
      {"HTTPS quoted mandatory",
       rec("@ HTTPS 1 . mandatory=\"alpn\" alpn=h2 no-default-alpn"), ""},
      {"HTTPS a whole parameter in quotes", rec("@ HTTPS 1 . \"alpn=h2\""), "4: "},
      {"HTTPS without target", rec("@ HTTPS 1"), "4: HTTPS has 1 data fields; it needs at least 2"},
      {"HTTPS alpn twice", rec("@ HTTPS 1 . alpn=h2 alpn=h3"), "4: HTTPS parameter \"alpn\" is given twice"},
      {"HTTPS port twice", rec("@ HTTPS 1 . port=1 port=1"), "4: HTTPS parameter \"port\" is given twice"},
      {"HTTPS port by name and number", rec("@ HTTPS 1 . port=1 key3=1"), "4: HTTPS parameter \"key3\" is given twice"},
      {"HTTPS alpn quoted by number", rec("@ HTTPS 1 . key1=\"h2\" alpn=h3"),
       "4: HTTPS parameter \"alpn\" is given twice"},
      {"owner beginning with @", rec("@www A 192.0.2.1"), ""},
      {"CNAME owner beginning with @", rec("@c CNAME www\nwww A 192.0.2.2"), ""},
      {"CSYNC bitmap", rec("@ CSYNC 1 0 A NS TYPE65535"), ""},
      {"CSYNC bitmap with TYPE0", rec("@ CSYNC 1 0 A TYPE0"), ""},
      {"CSYNC unknown type", rec("@ CSYNC 1 0 A NS FOO"), "4: CSYNC type \"FOO\" is not a record type"},
  });
}

// What BIND would take but the import refuses, or takes where BIND refuses, each for its reason.
TEST(MasterText, WhereTheImportDiffersFromBind) {
  // $GENERATE would make records the import cannot show the operator one by one.
  auto gen = readZoneText(kHead + "$generate 1-2 h$ A 192.0.2.$\n", "example.com", "f");
  ASSERT_FALSE(gen);
  // The directive is written in lower case and reported in upper case, since the reader raises the
  // word before it compares. The whole message is compared here, not just its beginning.
  EXPECT_EQ(gen.error().Message(), "f:4: $GENERATE is not supported");
  // A record with no TTL to inherit (an export without SOA or $TTL): BIND refuses the file, the import keeps
  // the record at an hour.
  auto bare = readZoneText("www A 192.0.2.1\n", "example.com", "f");
  ASSERT_TRUE(bare) << bare.error().Message();
  // The record has no TTL, there is no $TTL or earlier record to take one from, and it is no SOA
  // with a minimum, which leaves 3600. The line is compared without canonical, so its tabs are
  // part of what is tested.
  EXPECT_EQ(presentationLine(bare->at(0)), "www.example.com.\t3600\tIN\tA\t192.0.2.1");
}

// BIND takes up to 65,510 octets of TXT data; the record library stops
// reading a line of text at 64 KB, so the longest of those are refused,
// with the reason, rather than shortened.
TEST(MasterText, TextTheRecordLibraryCannotReadWholeIsRefused) {
  const std::string s255(255, 'a');
  std::string most;
  // With the string added below, this comes to the loader's limit exactly: 255 * 256 octets plus 1
  // + 229 make 65,510. That is one octet less than the case refused for its size in
  // FieldsAtTheirLimits, so the reason here has to be another one.
  for (int i = 0; i < 255; i++) most += " \"" + s255 + "\"";
  most += " \"" + std::string(229, 'a') + "\"";
  auto got = readZoneText(kHead + "@ TXT" + most + "\n", "example.com", "f");
  ASSERT_FALSE(got);
  // 256 strings went in, the 255 long ones and the shorter last one. The count shows that the loss
  // is noticed by comparing what was read with what was written.
  EXPECT_EQ(got.error().Message(),
            "f:4: TXT data is too long for the record library (it read 255 of its 256 strings)");
}

// Calls the parser directly, with no zone file around it. "1W2d" is 604800 + 2 * 86400 = 777600.
// "1h30" fails because digits are left over after a unit, "1hh" because its second unit has no
// digits, and "700000w" because the product passes 2^32 - 1 although the number itself fits.
TEST(MasterText, TTLForms) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},          {"300", true, 300},     {"1w", true, 604800},        {"1W2d", true, 777600},
      {"1h30m", true, 5400},   {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"1h30", false, 0},
      {"h", false, 0},         {"1hh", false, 0},      {"", false, 0},              {"-1", false, 0},
      {"1x", false, 0},        {"0x10", false, 0},     {"+5", false, 0},            {"700000w", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 7, so a parse that reports success without writing its result would fail the
    // comparison below.
    uint32_t v = 7;
    EXPECT_EQ(parseMasterTTL(c.text, v), c.ok) << c.text;
    // After a refusal the value is not looked at: the parser writes it only when it succeeds.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvra::zone
