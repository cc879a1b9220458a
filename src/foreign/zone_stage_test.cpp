#include "foreign/zone_stage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::foreign {
namespace {

struct Staged {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  importMapping m;
  Staged() {
    auto s = Stage::open(tmp.path());
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
  }
  std::string slurp(const std::string& rel) const {
    std::ifstream f(tmp.path() + "/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : "<missing>";
  }
  uint32_t mode(const std::string& rel) const {
    struct stat st;
    return ::lstat((tmp.path() + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// The real named-checkzone's verdict on a staged zone.
std::string checkZone(const std::string& zone, const std::string& file) {
  sys::Command cmd;
  cmd.program = "named-checkzone";
  cmd.args = {"-q", zone, file};
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(cmd);
  return done.err ? done.err.Message() + " " + done.out + done.errout : "";
}

const std::string kZone =
    "$TTL 3600\n"
    "@ IN SOA ns1.old.example. hostmaster.b.example. ( 2024010101 3600 600 1209600 300 )\n"
    "@ IN NS ns1.old.example.\n"
    "@ IN NS ns2.old.example.\n"
    "@ 300 IN A 192.0.2.5\n"
    "www IN A 192.0.2.5\n"
    "other IN A 198.51.100.9\n"
    "v6 IN AAAA 2001:db8:0:0::1\n"
    "@ IN MX 10 mail\n"
    "mail IN A 192.0.2.1\n"
    "@ IN TXT \"v=spf1 ip4:192.0.2.5 ip4:192.0.2.1 -all\"\n"
    "x._domainkey IN TXT \"v=DKIM1; k=rsa; p=MIGf\"\n";

const std::vector<std::string> kOld = {"192.0.2.1", "192.0.2.5", "2001:db8::1"};

TEST(ZoneToStage, MovesOldAddressesWarnsOnTXTAndStagesWhatNamedAccepts) {
  const struct {
    const char* name;
    importOptions opts;
    std::vector<std::string> a;  // the A records' addresses, in file order
    std::string aaaa;
    std::vector<std::string> notes;
    size_t txtWarnings;
  } cases[] = {
      {"moved", {.NodeIPv4 = "203.0.113.7", .NodeIPv6 = "2001:db8:ff::7"},
       {"203.0.113.7", "203.0.113.7", "198.51.100.9", "203.0.113.7"}, "2001:db8:ff::7",
       {"b.example: 4 A/AAAA record(s) moved from the old server to this node (203.0.113.7 2001:db8:ff::7)"}, 1},
      {"IPv4-mapped node address", {.NodeIPv4 = "::ffff:203.0.113.8"},
       {"203.0.113.8", "203.0.113.8", "198.51.100.9", "203.0.113.8"}, "2001:db8::1",
       {"b.example: 3 A/AAAA record(s) moved from the old server to this node (::ffff:203.0.113.8)"}, 1},
      {"no node address: unchanged, neither note", {},
       {"192.0.2.5", "192.0.2.5", "198.51.100.9", "192.0.2.1"}, "2001:db8::1", {}, 1},
      {"keep addresses", {.KeepAddresses = true, .NodeIPv4 = "203.0.113.7"},
       {"192.0.2.5", "192.0.2.5", "198.51.100.9", "192.0.2.1"}, "2001:db8::1", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    auto rel = zoneToStage("b.example", kZone, s.m, *s.stage, c.opts, kOld);
    ASSERT_TRUE(rel) << rel.error().Message();
    EXPECT_EQ(*rel, "dns/b.example.zone");
    EXPECT_EQ(s.mode("dns"), 0700u);
    EXPECT_EQ(s.mode("dns/b.example.zone"), 0600u);
    EXPECT_EQ(s.m.Notes, c.notes);
    ASSERT_EQ(s.m.Warnings.size(), c.txtWarnings);
    if (c.txtWarnings) {
      // Once for the record, though it names two old addresses.
      EXPECT_TRUE(s.m.Warnings[0].starts_with("b.example: the TXT record at b.example still names the old address 192.0.2."))
          << s.m.Warnings[0];
      EXPECT_TRUE(s.m.Warnings[0].ends_with("(v=spf1 ip4:192.0.2.5 ip4:192.0.2.1 -all) — review it before the "
                                             "cutover; Kelvra does not rewrite mail policy for you"));
    }
    const std::string text = s.slurp(*rel);
    auto back = zone::readZoneText(text, "b.example.", "staged");
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_EQ(back->size(), 11u);
    std::vector<std::string> a;
    std::string aaaa;
    for (const dns::DNSRR& rr : *back) {
      if (rr.Type == "A") a.push_back(rr.Fields.at(0));
      if (rr.Type == "AAAA") aaaa = rr.Fields.at(0);
    }
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(aaaa, c.aaaa);
    EXPECT_EQ(back->at(3).TTL, 300u);
    EXPECT_EQ(checkZone("b.example", s.tmp.path() + "/" + *rel), "");
  }
}

TEST(ZoneToStage, NothingPointedAtTheOldServer) {
  Staged s;
  auto rel = zoneToStage("c.example", "@ 60 IN A 198.51.100.1\n", s.m, *s.stage, {.NodeIPv4 = "203.0.113.7"}, kOld);
  ASSERT_TRUE(rel);
  EXPECT_EQ(s.m.Notes, std::vector<std::string>{"c.example: no record pointed at the old server's address"});
  EXPECT_EQ(s.slurp(*rel), "c.example.\t60\tIN\tA\t198.51.100.1\n");
}

TEST(ZoneToStage, TXTTextIsCutAfterSixtyBytes) {
  for (size_t len : {60u, 61u}) {
    SCOPED_TRACE(len);
    std::string text = "v=spf1 ip4:192.0.2.1 ";
    text += std::string(len - text.size(), 'x');
    Staged s;
    ASSERT_TRUE(zoneToStage("c.example", "@ IN TXT \"" + text + "\"\n", s.m, *s.stage, {}, kOld));
    ASSERT_EQ(s.m.Warnings.size(), 1u);
    const std::string shown = len == 60 ? text : text.substr(0, 60) + "…";
    EXPECT_NE(s.m.Warnings[0].find("(" + shown + ")"), std::string::npos) << s.m.Warnings[0];
  }
}

TEST(ZoneToStage, RefusalsStageNothing) {
  const struct {
    const char* name;
    std::string zone;
    std::string err;
  } cases[] = {
      {"$INCLUDE", "$INCLUDE /etc/passwd\n@ IN A 192.0.2.1\n",
       "parsing the zone: d.example.db:1: $INCLUDE is not allowed"},
      {"no records", "$TTL 300\n; nothing\n", "the zone file holds no records"},
      {"empty", "", "the zone file holds no records"},
      {"syntax", "@ IN A not-an-address\n", "parsing the zone: d.example.db:1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    auto rel = zoneToStage("d.example", c.zone, s.m, *s.stage, {.NodeIPv4 = "203.0.113.7"}, kOld);
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().Message().starts_with(c.err)) << rel.error().Message();
    EXPECT_EQ(s.slurp("dns/d.example.zone"), "<missing>");
  }
}

TEST(ZoneDKIMSelector, FirstDomainKeyOwnerGivesTheSelector) {
  const struct {
    std::string zone;
    std::string want;
  } cases[] = {
      {"default._domainkey IN TXT \"a\"\nmail._domainkey IN TXT \"b\"\n", "default"},
      {"mail._domainkey IN TXT \"b\"\ndefault._domainkey IN TXT \"a\"\n", "mail"},
      {"._domainkey.e.example. IN TXT \"a\"\n", "x"},
      {"@ IN A 192.0.2.1\n", "x"},
      {"", "x"},
      {"@ IN A junk\nmail._domainkey IN TXT \"b\"\n", "x"},  // a parse error ends the search
      {"www IN A 192.0.2.1\nk1._domainkey IN TXT \"b\"\n", "k1"},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneDKIMSelector("e.example", c.zone), c.want) << c.zone;
}

TEST(DKIMToStage, StagesTheKeyPrivatelyAndNamesTheOldSelector) {
  Staged s;
  dkimToStage("e.example", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n \r\n\t",
              "sel1._domainkey IN TXT \"p=x\"\n", s.m, *s.stage);
  EXPECT_EQ(s.slurp("dkim/e.example/kelvra.key"), "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(s.mode("dkim/e.example"), 0750u);
  EXPECT_EQ(s.mode("dkim/e.example/kelvra.key"), 0640u);
  EXPECT_TRUE(s.m.Warnings.empty());
  EXPECT_EQ(s.m.Notes, std::vector<std::string>{
                           "e.example: the source server's DKIM key is kept and republished under our selector "
                           "\"kelvra\" (it was \"sel1\"); the same public key stays valid, so signing does not break "
                           "during the switch"});

  // A link planted where the directory goes is refused, not followed.
  Staged t;
  ASSERT_EQ(::symlink("/tmp", (t.tmp.path() + "/dkim").c_str()), 0);
  dkimToStage("e.example", "k", "", t.m, *t.stage);
  ASSERT_EQ(t.m.Warnings.size(), 1u);
  EXPECT_TRUE(t.m.Warnings[0].starts_with("e.example: the DKIM key could not be staged: ")) << t.m.Warnings[0];
  EXPECT_TRUE(t.m.Notes.empty());
}

}  // namespace
}  // namespace kelvra::foreign
