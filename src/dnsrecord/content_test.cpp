/*
 * Drives normalizeContent with tables of typed record content, grouped by the kind of value the
 * type carries. A row names a type, an input, and either the form to be stored or the exact
 * refusal, and one shared helper runs the rows of a table in order. Accepted results are fed back
 * in, so the tables also pin that a stored value can be read and saved again without changing. One
 * test works without a table and takes its expected text from dns::QuoteTXT instead. Refusal
 * messages are compared whole, so rewording one, or checking fields in another order, shows up
 * here.
 */
#include "dnsrecord/content.hpp"

#include <gtest/gtest.h>

#include "dns/model.hpp"

namespace kelvra::dnsrecord {
namespace {

// An empty err is what marks a row as an accepted one. want is not looked at in a refusal row, so
// it stays "" there, and a row with both empty would expect the content to normalise to an empty
// string.
struct Case {
  std::string type;
  std::string in;
  std::string want;  // the normalised content, when err is empty
  std::string err;   // the whole message of the refusal
};

// The ASSERT macros return from this function, so the first row with the wrong outcome hides the
// rows after it in the same table. A mismatch in the text is an EXPECT and lets the loop go on.
// Failures point at lines in this helper, not at the row, which is why the type and input are
// streamed into the messages.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = normalizeContent(c.type, c.in);
    if (c.err.empty()) {
      // The streamed part is evaluated only when the assertion fails. That is what allows
      // got.error() here, and *got in the refusal branch, to be read without a further test of
      // which one the result holds.
      ASSERT_TRUE(got.has_value()) << c.type << " " << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.type << " " << c.in;
      // The stored form is accepted again as it is.
      auto again = normalizeContent(c.type, *got);
      // Normalising must settle after one pass. "010   Mail.Example.com" becomes "10
      // Mail.Example.com." and that text has to come back as it is, otherwise a saved record would
      // look changed the next time it is compared.
      ASSERT_TRUE(again.has_value()) << c.type << " " << *got << ": " << again.error().Message();
      EXPECT_EQ(*again, *got) << c.type << " " << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.type << " " << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.type << " " << c.in;
    }
  }
}

// A label of n letters that is valid apart from its length, for inputs that sit exactly on a
// length limit or one past it.
std::string label(int n) { return std::string(n, 'a'); }

// These checks come before those of the type. 4097 letters given as NAPTR are refused for their
// size, not for lacking the NAPTR fields, and blanks alone are reported as empty before any TXT
// quoting could turn them into a valid "".
TEST(NormalizeContent, CommonChecks) {
  std::string big(4096, 'x');
  // The padded WKS value is 4100 bytes as typed and 4096 once its four blanks are gone, so it
  // passes only while the limit is measured on the trimmed text.
  check({
      {"TXT", "   \t ", "", "empty record content"},
      {"NAPTR", std::string(4097, 'x'), "", "NAPTR content is 4097 bytes; the largest record this server writes is 4096"},
      {"WKS", "  " + big + "  ", big, ""},  // 4096 after the trim; a type outside the table passes unchanged
      {"TYPE65280", " \\# 2 abcd ", "\\# 2 abcd", ""},
  });
}

TEST(NormalizeContent, Addresses) {
  check({
      {"A", " 192.0.2.10 ", "192.0.2.10", ""},
      {"A", "::ffff:192.0.2.10", "192.0.2.10", ""},
      {"A", "010.0.0.1", "", "\"010.0.0.1\" is not an IPv4 address"},
      {"A", "192.0.2.1%eth0", "", "\"192.0.2.1%eth0\" is not an IPv4 address"},
      {"A", "2001:db8::1", "", "\"2001:db8::1\" is not an IPv4 address"},
      {"A", "192.0.2.1 192.0.2.2", "", "\"192.0.2.1 192.0.2.2\" is not an IPv4 address"},
      {"AAAA", "2001:DB8:0:0:0:0:0:1", "2001:db8::1", ""},
      {"AAAA", "2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", ""},
      {"AAAA", "::ffff:192.0.2.10", "", "\"::ffff:192.0.2.10\" is not an IPv6 address"},
      {"AAAA", "192.0.2.10", "", "\"192.0.2.10\" is not an IPv6 address"},
      {"AAAA", "fe80::1%eth0", "", "\"fe80::1%eth0\" is not an IPv6 address"},
  });
}

// A name gains its final dot but keeps the case it was typed in, so comparing names without regard
// to case is left to the callers. The wording of a refusal depends on the type: NS speaks of its
// content, MX of its mail host and the others here of their target.
TEST(NormalizeContent, HostNames) {
  // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253. The final dot is not
  // counted, so this name is accepted with one. Adding an "a" gives 254 with a last label of 62,
  // still a legal label, so it is the limit on the whole name that refuses it.
  std::string name253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);  // 253 bytes
  // Characters are refused in two ways. "@", "/" and a quote make the whole value not a hostname,
  // while "+" and "ü" are named on their own. The "ü" is two bytes in UTF-8 and has to be shown as
  // one character, so the message cannot be built from a single byte.
  check({
      {"CNAME", "host", "host.", ""},
      {"CNAME", "Host.Example.", "Host.Example.", ""},
      {"ALIAS", "*._sip.example.com", "*._sip.example.com.", ""},
      {"CNAME", ".", "", "CNAME target cannot be the root"},
      {"NS", "a b", "", "NS content must be a single hostname: \"a b\""},
      {"PTR", "a..b", "", "PTR target has an empty label: \"a..b\""},
      {"PTR", "..", "", "PTR target has an empty label: \"..\""},
      {"PTR", ".x", "", "PTR target has an empty label: \".x\""},
      {"CNAME", "-a.example", "", "CNAME target has a label starting or ending with a hyphen: \"-a\""},
      {"CNAME", "a-.example", "", "CNAME target has a label starting or ending with a hyphen: \"a-\""},
      {"CNAME", label(64) + ".example", "",
       "CNAME target has a label longer than 63 characters: \"" + label(64) + "\""},
      {"CNAME", label(63) + ".example", label(63) + ".example.", ""},
      {"CNAME", name253 + ".", name253 + ".", ""},
      {"CNAME", name253 + "a", "", "CNAME target is longer than 253 characters"},
      {"CNAME", "a@b.example", "", "CNAME target is not a hostname: \"a@b.example\""},
      {"CNAME", "a/b", "", "CNAME target is not a hostname: \"a/b\""},
      {"CNAME", "\"quoted\"", "", "CNAME target is not a hostname: \"\\\"quoted\\\"\""},
      {"CNAME", "a+b.example", "", "CNAME target contains \"+\", which is not allowed in a hostname"},
      {"CNAME", "bücher.example", "", "CNAME target contains \"ü\", which is not allowed in a hostname"},
      {"CNAME", "xn--bcher-kva.example", "xn--bcher-kva.example.", ""},
      {"MX", "10 xn--a.example", "",
       "MX mail host is not a name DNS carries: \"xn--a\" is not a valid A-label (domain label has character "
       "forbidden in non-transitional mode (TR46))"},
  });
}

// The root is a valid mail host only with preference 0, the form that says a domain takes no mail.
// The preference is compared as a number, so "00 ." passes and becomes "0 .", while "10 ." is
// refused. SRV accepts the root as its target as well, here with zeros in the other fields. A plus
// sign is read and dropped, and a minus sign puts the number out of range.
TEST(NormalizeContent, MXAndSRV) {
  check({
      {"MX", "0 .", "0 .", ""},
      {"MX", "00 .", "0 .", ""},
      {"MX", "010   Mail.Example.com", "10 Mail.Example.com.", ""},
      {"MX", "10 .", "", "MX mail host cannot be the root"},
      {"MX", "+10 mail", "10 mail.", ""},
      {"MX", "-1 mail", "", "MX preference must be a number between 0 and 65535: \"-1\""},
      {"MX", "ten mail", "", "MX preference must be a number between 0 and 65535: \"ten\""},
      {"MX", "10 mail extra", "",
       "MX content must be \"<preference> <mail host>\", for example \"10 mail.example.com\": \"10 mail extra\""},
      {"SRV", "0 0 0 .", "0 0 0 .", ""},
      {"SRV", "10 5 5060 sip", "10 5 5060 sip.", ""},
      {"SRV", "65536 5 5060 sip", "", "SRV priority must be a number between 0 and 65535: \"65536\""},
      {"SRV", "1 65536 5060 sip", "", "SRV weight must be a number between 0 and 65535: \"65536\""},
      {"SRV", "1 1 x sip", "", "SRV port must be a number between 0 and 65535: \"x\""},
      {"SRV", "1 1 1", "",
       "SRV content must be \"<priority> <weight> <port> <target>\", for example \"10 5 443 sip.example.com\": "
       "\"1 1 1\""},
  });
}

// A leading quote decides how the text is read. Without one the whole content is a single text, so
// its quotes and backslashes are escaped and it is wrapped. With one, the content is taken as
// finished strings, which are checked and handed back byte for byte, down to the blanks between
// them.
TEST(NormalizeContent, Text) {
  // The limit applies to the bytes a string stands for, not to those typed. 254 letters and an
  // escaped quote take 256 characters between the quotes but stand for 255 bytes, so they pass,
  // while 256 plain letters do not. In the row with "a\" the last quote is escaped and so cannot
  // close the string.
  std::string s255(255, 'x'), s256(256, 'x');
  check({
      {"TXT", "v=spf1 -all", "\"v=spf1 -all\"", ""},
      {"TXT", "say \"hi\"", "\"say \\\"hi\\\"\"", ""},
      {"SPF", "a\\b", "\"a\\\\b\"", ""},
      {"TXT", "\"" + s255 + "\"", "\"" + s255 + "\"", ""},
      {"TXT", "\"" + s256 + "\"", "",
       "TXT has a quoted string of 256 bytes; the protocol allows 255 per string (split it into several \"…\" \"…\" "
       "parts)"},
      {"TXT", "\"" + std::string(254, 'x') + "\\\"\"", "\"" + std::string(254, 'x') + "\\\"\"", ""},  // escape counts one
      {"TXT", "\"a\" \"b\"", "\"a\" \"b\"", ""},
      {"TXT", "\"a\"\t  \"b\"", "\"a\"\t  \"b\"", ""},  // returned exactly as given
      {"TXT", "\"\"", "\"\"", ""},
      {"TXT", "\"a\"b", "", "TXT content mixes quoted and unquoted text: \"\\\"a\\\"b\""},
      {"SPF", "\"abc", "", "SPF content has an unclosed quote: \"\\\"abc\""},
      {"TXT", "\"a\\\"", "", "TXT content has an unclosed quote: \"\\\"a\\\\\\\"\""},
      // Decimal escapes name one octet: BIND refuses a zone with one past 255.
      {"TXT", "\"a\\255\"", "\"a\\255\"", ""},
      {"TXT", "\"\\256\"", "", "TXT string 1 \"\\\\256\" has a bad escape"},
      {"TXT", "\"ok\" \"\\999\"", "", "TXT string 2 \"\\\\999\" has a bad escape"},
      {"TXT", "\\999", "\"\\\\999\"", ""},  // unquoted, the backslash is text
  });
}

// The texts are picked for the places where splitting can go wrong: 600 plain bytes need at least
// three strings, 300 quotes grow when escaped, and a backslash as byte 255 must not have its
// escape cut in two between strings.
TEST(NormalizeContent, TextQuotingRoundTrips) {
  // Long and escape-heavy texts: QuoteTXT's output is accepted again unchanged.
  for (std::string text : {std::string(600, 'k'), "a" + std::string(300, '"'), std::string(254, 'x') + "\\" + "yz",
                           std::string("v=DKIM1; k=rsa; p=") + std::string(400, 'A')}) {
    // The expected value is computed, not written out, so this test pins that the normaliser and
    // QuoteTXT agree. A change to QuoteTXT that both follow would not be noticed here.
    std::string q = dns::QuoteTXT(text);
    auto got = normalizeContent("TXT", text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, q);
    auto again = normalizeContent("TXT", q);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, q);
  }
}

// The tag is brought to lower case and the value is put in quotes whether or not it was typed with
// them. Within quotes a blank does not end the value, which keeps the parameters after ";"
// together. A quote inside the value is refused even when escaped, and a lone quote counts as one
// that was opened and not closed.
TEST(NormalizeContent, CAA) {
  check({
      {"CAA", "0 ISSUE letsencrypt.org", "0 issue \"letsencrypt.org\"", ""},
      {"CAA", "128 issuewild \"letsencrypt.org; accounturi=x\"", "128 issuewild \"letsencrypt.org; accounturi=x\"", ""},
      {"CAA", "0 issue \"\"", "0 issue \"\"", ""},
      {"CAA", "0 iodef mailto:ca@example.com", "0 iodef \"mailto:ca@example.com\"", ""},
      {"CAA", "256 issue x", "", "CAA flag must be a number between 0 and 255: \"256\""},
      {"CAA", "0 policy x", "",
       "CAA tag \"policy\" is not one a resolver acts on (contactemail, contactphone, iodef, issue, issuemail, "
       "issuevmc, issuewild)"},
      {"CAA", "0 issue \"abc", "", "CAA value has an unclosed quote: \"\\\"abc\""},
      {"CAA", "0 issue \"", "", "CAA value has an unclosed quote: \"\\\"\""},
      {"CAA", "0 issue \"a\\\"b\"", "", "CAA value cannot contain a quote: \"a\\\\\\\"b\""},
      {"CAA", "0 issue", "",
       "CAA content must be \"<flag> <tag> <value>\", for example 0 issue \"letsencrypt.org\": \"0 issue\""},
  });
}

// Blocks of hex are joined before they are measured, so two groups of 32 satisfy a digest of 64.
// The length follows from the digest field next to it: 40 for SHA-1, 64 for SHA-256 and 96 for
// SHA-384. TLSA matching type 0 carries the data itself, so no length is fixed and just an even
// number of digits is asked for.
TEST(NormalizeContent, Hex) {
  // 62 is even on purpose: the value gets past the test for an odd count and is refused by the
  // length its matching type calls for.
  std::string h64 = std::string(64, 'a'), h62 = std::string(62, 'b');
  // Several rows hold more than one error to pin which is reported. "1 13 5 zz" is refused for its
  // digest type, not for the bad hex, because the expected length is not known until that field is
  // valid.
  check({
      {"TLSA", "3 1 1 " + std::string(32, 'A') + " " + std::string(32, 'F'), "3 1 1 " + std::string(32, 'a') +
                                                                                 std::string(32, 'f'),
       ""},
      {"SMIMEA", "3 1 1 " + h62, "", "SMIMEA certificate association data should be 64 hex characters for this algorithm, not 62"},
      {"TLSA", "3 1 0 abcdef", "3 1 0 abcdef", ""},
      {"TLSA", "3 1 0 abcde", "", "TLSA certificate association data has an odd number of hex characters (5)"},
      {"TLSA", "3 1 2 zz", "", "TLSA certificate association data is not hexadecimal: \"zz\""},
      {"TLSA", "4 1 1 " + h64, "", "TLSA usage must be a number between 0 and 3: \"4\""},
      {"TLSA", "3 2 x zz", "", "TLSA selector must be a number between 0 and 1: \"2\""},  // fields in order
      {"TLSA", "3 1 3 " + h64, "", "TLSA matching type must be a number between 0 and 2: \"3\""},
      {"TLSA", "3 1 1", "",
       "TLSA content must be \"<usage> <selector> <matching type> <certificate association data>\": \"3 1 1\""},
      {"SSHFP", "4 2 " + h64, "4 2 " + h64, ""},
      {"SSHFP", "1 1 " + std::string(40, 'C'), "1 1 " + std::string(40, 'c'), ""},
      {"SSHFP", "0 2 " + h64, "",
       "SSHFP algorithm must be 1 (RSA), 2 (DSA), 3 (ECDSA), 4 (Ed25519), 5 (XMSS) or 6 (Ed448): \"0\""},
      {"SSHFP", "7 2 " + h64, "",
       "SSHFP algorithm must be 1 (RSA), 2 (DSA), 3 (ECDSA), 4 (Ed25519), 5 (XMSS) or 6 (Ed448): \"7\""},
      {"SSHFP", "4 3 zz", "", "SSHFP fingerprint type must be 1 (SHA-1) or 2 (SHA-256): \"3\""},
      {"SSHFP", "4 1 " + h64, "", "SSHFP fingerprint should be 40 hex characters for this algorithm, not 64"},
      {"SSHFP", "4 2", "", "SSHFP content must be \"<algorithm> <fingerprint type> <fingerprint>\": \"4 2\""},
      {"DS", "2371 13 2 " + h64, "2371 13 2 " + h64, ""},
      {"DS", "2371 13 4 " + h64, "", "DS digest should be 96 hex characters for this algorithm, not 64"},
      {"DS", "65536 13 2 " + h64, "", "DS key tag must be a number between 0 and 65535: \"65536\""},
      {"DS", "1 0 2 " + h64, "", "DS algorithm must be the DNSSEC algorithm number of the key (8, 13, …): \"0\""},
      {"DS", "1 13 5 zz", "", "DS digest type must be 1 (SHA-1), 2 (SHA-256), 3 (GOST) or 4 (SHA-384): \"5\""},
      {"DS", "1 13 2", "", "DS content must be \"<key tag> <algorithm> <digest type> <digest>\": \"1 13 2\""},
  });
}

// The three NAPTR strings need their quotes even when empty, as "" holds the place of a missing
// regexp. SVCB and HTTPS parameters stay in the order typed, and priority 0 makes the record an
// alias, which may carry none. no-default-alpn may stand without a value, while a bare "mandatory"
// is refused. A URI needs a scheme but not a particular one, so ftp passes.
TEST(NormalizeContent, NAPTRSVCBAndURI) {
  check({
      {"NAPTR", "100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.com",
       "100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.com.", ""},
      {"NAPTR", "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:info@example.com!\" .",
       "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:info@example.com!\" .", ""},
      {"NAPTR", "100 10 S \"SIP+D2U\" \"\" .", "", "NAPTR flags must be quoted: \"S\""},
      {"NAPTR", "100 10 \"S\" \"", "",
       "NAPTR content must be \"<order> <preference> \"<flags>\" \"<service>\" \"<regexp>\" <replacement>\": "
       "\"100 10 \\\"S\\\" \\\"\""},
      {"HTTPS", "1 . alpn=h2 no-default-alpn", "1 . alpn=h2 no-default-alpn", ""},
      {"SVCB", "1 svc port=", "1 svc. port=", ""},
      // What BIND would not load (named-checkzone refuses each) is refused.
      {"HTTPS", "1 . port=65536", "", "HTTPS port \"65536\" is not a number from 0 to 65535"},
      {"HTTPS", "1 . port=-1", "", "HTTPS port \"-1\" is not a number from 0 to 65535"},
      {"HTTPS", "1 . port=x9", "", "HTTPS port \"x9\" is not a number from 0 to 65535"},
      {"HTTPS", "1 . port=65535", "1 . port=65535", ""},
      {"HTTPS", "1 . alpn=\"h2,h3\" key65000=\"a b\"", "1 . alpn=\"h2,h3\" key65000=\"a b\"", ""},
      {"HTTPS", "1 . alpn=h2 alpn=h3", "", "HTTPS parameter \"alpn\" is given twice"},
      {"HTTPS", "1 . key65536=a", "", "HTTPS parameter key \"key65536\" is not key0 to key65535"},
      {"SVCB", "0 host", "0 host.", ""},
      {"SVCB", "0 host alpn=h2", "", "SVCB in alias mode (priority 0) carries no parameters: \"0 host alpn=h2\""},
      {"HTTPS", "1 . mandatory", "", "HTTPS parameter \"mandatory\" must be key=value (alpn=h2,h3 · port=8443 · ipv4hint=…)"},
      {"HTTPS", "1 . =h2", "", "HTTPS parameter \"=h2\" must be key=value (alpn=h2,h3 · port=8443 · ipv4hint=…)"},
      {"HTTPS", "1", "",
       "HTTPS content must be \"<priority> <target> [key=value …]\", for example \"1 . alpn=h2,h3\": \"1\""},
      {"URI", "010 1 \"https://example.com/a b\"", "10 1 \"https://example.com/a b\"", ""},
      {"URI", "10 1 ftp://example.com/", "10 1 \"ftp://example.com/\"", ""},
      {"URI", "10 1 x", "", "URI target must be a URI with a scheme (https:…, mailto:…): \"x\""},
      {"URI", "10 1 \"\"", "", "URI target is empty"},
      {"URI", "10 1 \"https:", "", "URI target has an unclosed quote: \"\\\"https:\""},
      {"URI", "10 1", "", "URI content must be \"<priority> <weight> \"<target URI>\"\": \"10 1\""},
  });
}

// Minutes and seconds left out count as zero, and the fields after the altitude fall back to 1 m
// size, 10000 m horizontal and 10 m vertical precision. The altitude itself is required:
// coordinates alone are refused with the usage text.
TEST(NormalizeContent, LOC) {
  const std::string usage =
      "LOC content must be \"<lat> N <lon> E <altitude>m\", for example \"52 22 23 N 4 53 32 E 0m\": ";
  // Limits are tested on the combined and rounded value too. 90 degrees passes as a field, yet 90
  // degrees 1 minute is past the pole. Seconds of 59.9999 are below 60 as typed but round to
  // 60.000 at three decimals, so they are refused with a different message from a typed "60".
  check({
      {"LOC", "52 N 4 E 0", "52 0 0.000 N 4 0 0.000 E 0.00m 1.00m 10000.00m 10.00m", ""},
      {"LOC", "52 22 23 N 4 53 32 E 0m", "52 22 23.000 N 4 53 32.000 E 0.00m 1.00m 10000.00m 10.00m", ""},
      {"LOC", "33 51 35.1234 s 151 12 40.5 e -12.5M 2 3m 4", "33 51 35.123 S 151 12 40.500 E -12.50m 2.00m 3.00m 4.00m",
       ""},
      {"LOC", "52 22 23 N 4 53 32 E", "", usage + "\"52 22 23 N 4 53 32 E\""},
      {"LOC", "52 N 4 E 0 1 2 3 4", "",
       "LOC content must be at most altitude, size, horizontal and vertical precision after the coordinates: "
       "\"52 N 4 E 0 1 2 3 4\""},
      {"LOC", "52 22 60 N 4 E 0", "", "LOC latitude seconds must be between 0 and 60: \"60\""},
      {"LOC", "91 N 4 E 0", "", "LOC latitude degrees must be a number between 0 and 90: \"91\""},
      {"LOC", "52 60 N 4 E 0", "", "LOC latitude minutes must be a number between 0 and 59: \"60\""},
      {"LOC", "52 X 4 E 0", "", "LOC latitude must end in N or S: \"52 X 4 E 0\""},
      {"LOC", "52 N 181 E 0", "", "LOC longitude degrees must be a number between 0 and 180: \"181\""},
      {"LOC", "52 N 4 N 0", "", "LOC longitude must end in E or W: \"52 N 4 N 0\""},
      {"LOC", "52 N 4 E high", "", "LOC altitude, size, horizontal and vertical precision are metres: \"high\""},
      // Past the ranges BIND loads (named-checkzone refuses each).
      {"LOC", "90 0 0 S 180 W 42849672.95m 90000000m", "90 0 0.000 S 180 0 0.000 W 42849672.95m 90000000.00m 10000.00m 10.00m", ""},
      {"LOC", "52 N 4 E 43000000m", "",
       "LOC altitude \"43000000.00m\" is not from -100000.00m to 42849672.95m"},
      {"LOC", "52 N 4 E -100000.01m", "", "LOC altitude \"-100000.01m\" is not from -100000.00m to 42849672.95m"},
      {"LOC", "90 1 N 4 E 0m", "", "LOC latitude is past 90 degrees"},
      {"LOC", "52 N 180 0 1 E 0m", "", "LOC longitude is past 180 degrees"},
      {"LOC", "52 59 59.9999 N 4 E 0m", "", "LOC latitude seconds \"60.000\" are not from 0 to 59.999"},
      {"LOC", "52 N 4 E 0m 90000001m", "", "LOC size \"90000001.00m\" is not from 0m to 90000000.99m"},
      {"LOC", "52 N 4 E 0m 1 -1", "", "LOC horizontal precision \"-1.00m\" is not from 0m to 90000000.99m"},
  });
}

}  // namespace
}  // namespace kelvra::dnsrecord
