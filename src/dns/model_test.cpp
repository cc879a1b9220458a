/*
 * Checks the record model's pure functions on literal values, with no server or files. The JSON
 * tests compare whole strings, so key order and omitted keys are pinned too. The TXT tests quote a
 * text, walk the pieces and unquote it again, with lengths chosen around the 255-byte limit. The
 * contract and name-rule tests cover known and unknown providers and the edges of the allowed
 * length.
 */
#include "dns/model.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kelvra::dns {
namespace {

TEST(DNSModel, FQDN) {
  EXPECT_EQ(FQDN(""), "");
  EXPECT_EQ(FQDN("  www.example.com \t"), "www.example.com.");
  EXPECT_EQ(FQDN("example.com."), "example.com.");
}

TEST(DNSModel, FindIgnoresCaseAndTrailingDot) {
  Zone z;
  z.RRsets = {{.Name = "a.example.com.", .Type = "A"}, {.Name = "www.example.com.", .Type = "MX"},
              {.Name = "www.example.com.", .Type = "A"}};
  RRSet* s = z.Find("WWW.Example.COM", "a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s, &z.RRsets[2]);
  EXPECT_EQ(z.Find("nope.example.com", "A"), nullptr);
}

TEST(DNSModel, DSRData) {
  // The last three inputs yield nothing for different reasons: "DS" has no data after it, the
  // comment cut removes everything, or there is no "DS" field at all.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"example.com. 3600 IN DS 12345 13 2 ABCDEF", "12345 13 2 ABCDEF"},
      {"example.com. IN ds 1 8 2 AA ; the KSK", "1 8 2 AA"},
      {"example.com. 3600 IN DS", ""},
      {"; DS 1 2 3", ""},
      {"12345 13 2 ABCDEF", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DSRData(c.in), c.want) << c.in;
}

TEST(DNSModel, SameRecords) {
  EXPECT_TRUE(SameRecords({{"Mail.Example.com."}}, {{"mail.example.COM."}}));
  // One record is disabled on one side only, yet the sets are the same, because contents alone are
  // compared.
  EXPECT_TRUE(SameRecords({{"a"}, {"b", true}}, {{"b"}, {"a"}}));
  EXPECT_FALSE(SameRecords({{"a"}, {"a"}, {"b"}}, {{"a"}, {"b"}}));
  // Equal sizes, so this gets past the length check and fails on the sorted contents.
  EXPECT_FALSE(SameRecords({{"a"}, {"a"}}, {{"a"}, {"b"}}));
}

TEST(DNSModel, SortSetsIsStableByNameThenType) {
  std::vector<RRSet> sets = {{.Name = "b.", .Type = "TXT"}, {.Name = "A.", .Type = "MX"},
                             {.Name = "a.", .Type = "A", .TTL = 1}, {.Name = "a.", .Type = "A", .TTL = 2}};
  SortSets(sets);
  // "A." and "a." are one name here, so the type decides: both A sets come before MX. The TTLs 1
  // and 2 mark the equal sets and show they keep their input order.
  EXPECT_EQ(sets[0].Type, "A");
  EXPECT_EQ(sets[0].TTL, 1);
  EXPECT_EQ(sets[1].TTL, 2);
  EXPECT_EQ(sets[2].Type, "MX");
  EXPECT_EQ(sets[3].Name, "b.");
}

TEST(DNSModel, Deleted) {
  EXPECT_TRUE(RRSet{.ChangeType = "delete"}.Deleted());
  EXPECT_FALSE(RRSet{.ChangeType = "REPLACE"}.Deleted());
  EXPECT_FALSE(RRSet{}.Deleted());
}

TEST(DNSModel, RRSetJSONIsThePowerDNSObject) {
  // Proxied is set on purpose: the expected text has no key for it, nor for the zero TTL.
  RRSet empty{.Name = "x.", .Type = "A", .ChangeType = "DELETE", .Proxied = true};
  EXPECT_EQ(base::ToJSON(empty), R"({"name":"x.","type":"A","changetype":"DELETE","records":null})");
  RRSet full{.Name = "x.", .Type = "A", .TTL = 60, .Records = {{"1.2.3.4", false}}};
  EXPECT_EQ(base::ToJSON(full), R"({"name":"x.","type":"A","ttl":60,"records":[{"content":"1.2.3.4","disabled":false}]})");
  RRSet back;
  ASSERT_TRUE(base::UnmarshalJSON(base::ToJSON(full), back));
  EXPECT_EQ(back.TTL, 60);
  ASSERT_EQ(back.Records.size(), 1u);
  EXPECT_EQ(back.Records[0].Content, "1.2.3.4");
}

TEST(DNSModel, QuoteTXTCutsAt255) {
  std::string plain(300, 'a');
  std::string q = QuoteTXT(plain);
  // The joint between the strings is a closing quote, a space and an opening quote, none of which
  // counts towards the 255.
  EXPECT_EQ(q, "\"" + std::string(255, 'a') + "\" \"" + std::string(45, 'a') + "\"");
  EXPECT_EQ(UnquoteTXT(q), plain);
  EXPECT_EQ(QuoteTXT("v=spf1 \"x\" \\y"), R"("v=spf1 \"x\" \\y")");
  EXPECT_EQ(QuoteTXT(""), "\"\"");
}

// Every piece stays within 255 bytes, and the text comes back, wherever the
// cut would fall inside an escape or a multi-byte character.
TEST(DNSModel, QuoteTXTRoundTrips) {
  std::vector<std::string> texts;
  // Padding of 250 to 253 bytes shifts the units that follow, so the limit falls at different
  // offsets within escape pairs and multi-byte characters.
  for (int shift = 0; shift < 4; ++shift) {
    std::string pad(250 + shift, 'x');
    texts.push_back(pad + "\\\\\"\"\\\"" + std::string(300, 'y'));
    texts.push_back(pad + "€😀ü€😀ü" + std::string(260, 'z') + "😀");
    texts.push_back(pad + "\"😀\\€");
  }
  // Each quote doubles when escaped, giving 1200 bytes. Pairs cannot fill an odd 255, so full
  // pieces hold 127 pairs, or 254 bytes.
  texts.push_back(std::string(600, '"'));
  texts.push_back(std::string(600, '\\'));
  for (const std::string& t : texts) {
    std::string q = QuoteTXT(t);
    ASSERT_EQ(q.front(), '"');
    ASSERT_EQ(q.back(), '"');
    EXPECT_EQ(UnquoteTXT(q), t);
    // Pieces: split on the `" "` joints, outside escapes.
    size_t piece = 0;
    bool inside = false;
    for (size_t i = 0; i < q.size(); ++i) {
      // An escape counts as two bytes, and its second byte is skipped so that an escaped quote is
      // not taken for the end of a piece.
      if (inside && q[i] == '\\') {
        piece += 2;
        ++i;
      } else if (q[i] == '"') {
        if (inside) {
          EXPECT_LE(piece, 255u);
          piece = 0;
        }
        inside = !inside;
      } else if (inside) {
        ++piece;
      }
    }
    // No piece starts or ends inside a UTF-8 character.
    for (size_t pos = q.find("\" \""); pos != std::string::npos; pos = q.find("\" \"", pos + 1)) {
      // A quote after a backslash may belong to an escape pair, so such a match is not examined.
      if (pos > 0 && q[pos - 1] == '\\') continue;
      // The prefix up to the closing quote is valid UTF-8 only if the cut fell on a character
      // boundary.
      EXPECT_TRUE(base::utf8::Valid(q.substr(0, pos))) << "cut inside a character";
    }
  }
}

TEST(DNSModel, UnquoteTXT) {
  EXPECT_EQ(UnquoteTXT("  plain text  "), "plain text");
  EXPECT_EQ(UnquoteTXT(R"("a" "b")"), "ab");
  EXPECT_EQ(UnquoteTXT(R"("\065\"x")"), "065\"x");
  // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes long.
  EXPECT_EQ(UnquoteTXT("\"a\xff\""), "a\xEF\xBF\xBD");
}

TEST(DNSModel, Contracts) {
  Contract cf = ContractFor("  CloudFlare ");
  EXPECT_EQ(cf.Provider, "Cloudflare");
  // SPF is "unverified", which still counts as carried, while ALIAS is refused.
  EXPECT_TRUE(cf.Carries("spf"));
  EXPECT_EQ(cf.Type(" spf ").Status, "unverified");
  EXPECT_FALSE(cf.Carries("alias"));
  EXPECT_TRUE(cf.Proxiable("cname"));
  EXPECT_TRUE(cf.ManagesApex);
  EXPECT_EQ(cf.ProxiedTTL, 300);
  EXPECT_EQ(cf.Notes.size(), 4u);

  Contract pd = ContractFor("powerdns");
  EXPECT_EQ(pd.Provider, "PowerDNS");
  EXPECT_FALSE(pd.Proxiable("A"));
  EXPECT_EQ(pd.Type("TXT").Status, "carried");
  // PowerDNS has no exceptions listed, and an empty map is left out of the JSON.
  EXPECT_EQ(base::ToJSON(pd).find("\"types\""), std::string::npos);

  Contract other = ContractFor(" Route53 ");
  // The blanks and capitals survive, since only the matching key is trimmed and lower-cased.
  EXPECT_EQ(other.Provider, " Route53 ");
  EXPECT_TRUE(other.Carries("ALIAS"));
  EXPECT_FALSE(other.Proxy);
  EXPECT_TRUE(other.Notes.empty());
  // The two booleans are written even when false; empty lists and zero TTLs are omitted.
  EXPECT_EQ(base::ToJSON(other), R"({"provider":" Route53 ","proxy":false,"manages_apex":false})");
}

TEST(DNSModel, NameRules) {
  // 63 characters is the longest name accepted; the 64 below is the first length refused.
  for (const std::string& ok : {std::string("a"), std::string("key-1.example_x"), std::string(63, 'k')})
    EXPECT_TRUE(RE2::FullMatch(ok, TSIGNameRule())) << ok;
  for (const std::string& bad : {std::string(""), std::string("-a"), std::string("A"), std::string(64, 'k'),
                                std::string("a/b")}) {
    EXPECT_FALSE(RE2::FullMatch(bad, TSIGNameRule())) << bad;
    EXPECT_FALSE(RE2::FullMatch(bad, CredentialNameRule())) << bad;
  }
}

}  // namespace
}  // namespace kelvra::dns
