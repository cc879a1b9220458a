#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/codec.hpp"
#include "foreign/fixture_testing.hpp"
#include "foreign/plesk_map.hpp"
#include "opreg/validator.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::foreign {
namespace plesk_content_test {

namespace fs = std::filesystem;

// A stage in a temporary directory, with files put below it directly.
struct Staged {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  pleskArchive a;
  importMapping m;
  Staged() {
    ::mkdir((tmp.path() + "/stage").c_str(), 0700);
    auto s = Stage::open(tmp.path() + "/stage");
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
  }
  std::string path(const std::string& rel) const { return stage->path() + "/" + rel; }
  void put(const std::string& rel, const std::string& body, uint32_t mode = 0644) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    kelvra::testing::WriteFile(path(rel), body);
    ::chmod(path(rel).c_str(), mode);
  }
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }
  // A content archive of the manifest, spooled at plesk-src/<dir>.
  pleskCid spool(const std::string& type, const std::string& dir, const std::string& offset = "") {
    pleskCid cid{.Type = type, .Path = "p", .Offset = offset};
    cid.File.Name = dir + ".tgz";
    a.Spooled[cid.key()] = path("plesk-src/" + dir);
    fs::create_directories(path("plesk-src/" + dir));
    return cid;
  }
  std::string read(const std::string& rel) const { return testing::readText(path(rel)); }
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the small functions ----------------------------------------------------------

TEST(PleskText, DecodesOnlyCleanBase64Text) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  Away  ", "Away"},                                  // 4 letters, but decodes to no UTF-8
      {base::Base64("Back soon"), "Back soon"},
      {"  " + base::Base64("line\r\nnext\tend") + " ", "line\r\nnext\tend"},
      {base::Base64(std::string("a\0b", 3)), base::Base64(std::string("a\0b", 3))},  // a NUL stays encoded
      {base::Base64("\x1b[0m"), base::Base64("\x1b[0m")},
      {base::Base64("\xff\xfe"), base::Base64("\xff\xfe")},  // not UTF-8
      {"SGVsbG8", "SGVsbG8"},                                // padding required
      {base::Base64("Grüße"), "Grüße"},
  };
  for (const auto& c : cases) EXPECT_EQ(pleskText(c.in), c.out) << c.in;
}

TEST(PleskPassword, ShapesAndHashes) {
  const struct {
    std::string type, value, shape;
  } shapes[] = {
      {" ", "x", "no password in the backup"},
      {" SYM ", "cipher", "encrypted with the source server's key"},
      {"aes", "cipher", "encrypted with the source server's key"},
      {"encrypted", "cipher", "encrypted with the source server's key"},
      {"Crypt", "abJnggxhB/yWI", "crypt traditional DES crypt"},
      {"Plain", "secret", "type \"plain\""},
      {"we\"ird\n", "secret", "type \"we\\\"ird\""},
  };
  for (const auto& s : shapes) {
    const std::string shape = pleskPasswordShape(s.type, s.value);
    EXPECT_EQ(shape, s.shape) << s.type;
    EXPECT_EQ(shape.find("secret"), std::string::npos);
  }
  const std::string sha = "$6$saltsalt$Y9WmV3Qm2bJ5o2kQp8q0hQ6l1h3W8m0o1k6e7l5p2q9s4t8u0v3w1x5y7z9a2b4c6d8e0f1g3h5j7k9l";
  const DovecotHash crypt = pleskMailHash(" crypt ", " " + sha + " ");
  ASSERT_TRUE(crypt.ok);
  EXPECT_EQ(crypt.hash, "{SHA512-CRYPT}" + sha);
  const DovecotHash plain = pleskMailHash("PLAIN", " pw ");
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.hash.starts_with("{SHA512-CRYPT}$6$")) << plain.hash;
  for (const auto& [type, value] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "a\tb"}, {"plain", " "}, {"plain", std::string("a\x7f")}, {"sym", "x"}, {"", "pw"}}) {
    EXPECT_FALSE(pleskMailHash(type, value).ok) << type << "|" << value;
  }
}

TEST(PleskZones, FQDNAndQuotedText) {
  const struct {
    std::string name, out;
  } names[] = {{"", "a.example."},          {" @ ", "a.example."},       {"WWW", "www.a.example."},
               {"www.", "www."},            {"Mail.A.Example.", "mail.a.example."},
               {"b.other.example", "b.other.example."}};
  for (const auto& n : names) EXPECT_EQ(pleskFQDN(n.name, "a.example."), n.out) << n.name;

  EXPECT_EQ(pleskQuoteTXT(""), "\"\"");
  EXPECT_EQ(pleskQuoteTXT("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
  EXPECT_EQ(pleskQuoteTXT(std::string(600, 'x')),
            "\"" + std::string(255, 'x') + "\" \"" + std::string(255, 'x') + "\" \"" + std::string(90, 'x') + "\"");
  // Escaped lengths 254, 255 and 256, with backslashes where the cut falls.
  const std::string bs2 = "\\\\";  // one backslash of the text, escaped
  const struct {
    std::string text, out;
  } cuts[] = {
      {std::string(252, 'a') + "\\", "\"" + std::string(252, 'a') + bs2 + "\""},
      {std::string(253, 'a') + "\\", "\"" + std::string(253, 'a') + bs2 + "\""},
      // 255th escaped byte is the first of a pair: the piece stops before it.
      {std::string(254, 'a') + "\\", "\"" + std::string(254, 'a') + "\" \"" + bs2 + "\""},
      // The pair sits at bytes 254 and 255: the piece would end after the
      // first backslash, so it ends before both.
      {std::string(253, 'a') + "\\b", "\"" + std::string(253, 'a') + "\" \"" + bs2 + "b\""},
      // A run of backslashes before the cut shortens the piece further.
      {std::string(251, 'a') + "\\\\b", "\"" + std::string(251, 'a') + "\" \"" + bs2 + bs2 + "b\""},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(pleskQuoteTXT(c.text), c.out) << c.text.size();
    // Every piece of the result parses as one TXT string again.
    std::string zone = "t.example. 60 IN TXT " + pleskQuoteTXT(c.text) + "\n";
    auto rrs = zone::readZoneText(zone, "t.example.", "t.zone");
    ASSERT_TRUE(rrs) << rrs.error().Message();
  }
}

pleskRecord rec(std::string type, std::string src, std::string dst, std::string opt = "") {
  return {.Type = std::move(type), .Src = std::move(src), .Dst = std::move(dst), .Opt = std::move(opt)};
}

TEST(PleskZones, RenderEveryTypeOfTheTable) {
  pleskZone z;
  z.TTL = "86400";
  z.Params = {{"refresh", "10800"}, {"ttl", "600"}, {"ttl", "junk"}};
  z.Records = {
      rec("soa", "a.example.", "ns1.a.example."),
      rec("A", "@", "192.0.2.1"),
      rec("a", "www", "192.0.2.1"),
      rec("A", "empty", " "),
      rec("AAAA", "A.Example.", "2001:db8::1"),
      rec("CNAME", "ftp", "a.example."),
      rec("NS", "sub", "ns.other.example"),
      rec("PTR", "1", "host"),
      rec("MX", "a.example.", "mail", ""),
      rec("MX", "@", "mx2.a.example.", "20"),
      rec("MX", "@", "mx3", "high"),
      rec("SRV", "_sip._tcp.a.example.", "sip", "10 60 5060"),
      rec("SRV", "_xmpp._tcp.a.example.", "xmpp", "10 60"),
      rec("TXT", "@", "v=spf1 \"q\" \\ -all"),
      rec("TXT", "empty-txt", ""),
      rec("SPF", "@", "v=spf1 -all"),
      rec("CAA", "@", "letsencrypt.org", "0 issue"),
      rec("CAA", "@", "x", "issue"),
      rec("CAA", "@", "x", "zero issue"),
      rec("TLSA", "_443._tcp.a.example.", "3 1 1 abcd"),
      rec("TLSA", "_25._tcp.mail.A.example.", "3 1 1 abcd"),
      rec("HINFO", "@", "x"),
      rec("A", "b.other.example", "192.0.2.9"),
      rec("A", "www.other.example.", "192.0.2.9"),
      rec("", "@", "x"),
      rec("A", " ", "192.0.2.1"),
      // A line break or a directive in a field would write lines of its own.
      rec("A", "evil", "192.0.2.1\n$ORIGIN other.example."),
      rec("A", "$include x", "192.0.2.1"),
  };
  importMapping m;
  const std::vector<std::string> lines = pleskRenderRecords("a.example", "a.example", z, m);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a.example. 600 IN A 192.0.2.1",
                       "www.a.example. 600 IN A 192.0.2.1",
                       "a.example. 600 IN AAAA 2001:db8::1",
                       "ftp.a.example. 600 IN CNAME a.example.",
                       "sub.a.example. 600 IN NS ns.other.example.",
                       "1.a.example. 600 IN PTR host.a.example.",
                       "a.example. 600 IN MX 10 mail.a.example.",
                       "a.example. 600 IN MX 20 mx2.a.example.",
                       "_sip._tcp.a.example. 600 IN SRV 10 60 5060 sip.a.example.",
                       "a.example. 600 IN TXT \"v=spf1 \\\"q\\\" \\\\ -all\"",
                       "empty-txt.a.example. 600 IN TXT \"\"",
                       "a.example. 600 IN TXT \"v=spf1 -all\"",
                       "a.example. 600 IN CAA 0 issue \"letsencrypt.org\"",
                   }));
  EXPECT_EQ(m.Warnings,
            (std::vector<std::string>{
                "a.example: 2 DANE (TLSA) record(s) were NOT imported (_443._tcp.a.example, _25._tcp.mail.a.example): "
                "they pin a certificate this server will renew, and Kelvra does not manage TLSA records — add them by "
                "hand after the cutover if you keep DANE",
                "a.example: 2 record(s) outside the zone were not imported (b.other.example. A, www.other.example. A)",
                "a.example: 7 record(s) of a type this import does not render were not imported (a.example. MX, "
                "_xmpp._tcp.a.example. SRV, a.example. CAA, a.example. CAA, and 3 more); add them by hand"}));
  // The staged text is what named and the node's own parser accept.
  kelvra::testing::TempDir dir;
  std::string text = "$TTL 600\na.example. 600 IN SOA ns1.a.example. h.a.example. 1 3600 600 86400 300\n"
                     "a.example. 600 IN NS ns1.a.example.\n";
  for (const char* name : {"ns1", "mail", "mx2", "sip"}) text += std::string(name) + ".a.example. 600 IN A 192.0.2.2\n";
  for (const std::string& l : lines) text += l + "\n";
  kelvra::testing::WriteFile(dir.path() + "/a.zone", text);
  sys::Command check{.program = "named-checkzone", .args = {"-q", "a.example", dir.path() + "/a.zone"}};
  check.out = sys::Stream::Capture;
  check.err = sys::Stream::Capture;
  const sys::Completed done = sys::Execute(check);
  EXPECT_FALSE(done.err) << done.out << done.errout << "\n(named-checkzone comes with bind9-utils)";
  auto rrs = zone::readZoneText(text, "a.example.", "a.zone");
  ASSERT_TRUE(rrs) << rrs.error().Message();
  EXPECT_EQ(rrs->size(), lines.size() + 6);
}

TEST(PleskZones, TheTTLRule) {
  const struct {
    std::vector<pleskNameValue> params;
    std::string attr;
    int ttl;
  } cases[] = {
      {{{"ttl", "900"}}, "300", 900},
      {{}, "300", 300},
      {{{"ttl", "3600"}}, "300", 300},  // the parameter left it at 3600
      {{{"ttl", "0"}, {"TTL", "5"}}, "x", 3600},
      {{{"ttl", "60"}, {"ttl", "120"}}, "", 120},
  };
  for (const auto& c : cases) {
    pleskZone z;
    z.Params = c.params;
    z.TTL = c.attr;
    z.Records = {rec("A", "@", "192.0.2.1")};
    importMapping m;
    EXPECT_EQ(pleskRenderRecords("a.example", "a.example", z, m),
              std::vector<std::string>{base::Sprintf("a.example. %d IN A 192.0.2.1", int64_t{c.ttl})})
        << c.attr;
  }
}

pleskZone zoneOf(std::vector<pleskRecord> records, std::string enabled = "true") {
  pleskZone z;
  z.Records = std::move(records);
  z.Status.Enabled = std::move(enabled);
  return z;
}

struct ZoneCase {
  Staged s;
  std::vector<pleskHost> hosts;
  archive::AccountMeta meta;
  void host(const std::string& name, std::optional<pleskZone> zone, const std::string& parent = "") {
    pleskHost h;
    h.Name = name;
    h.Props.Zone = std::move(zone);
    hosts.push_back(std::move(h));
    archive::AccountMetaDomain d;
    d.Name = name;
    d.ZoneInParent = parent;
    d.Parent = parent;
    meta.Domains.push_back(std::move(d));
  }
  void run() {
    std::vector<const pleskHost*> ptrs;
    for (const pleskHost& h : hosts) ptrs.push_back(&h);
    pleskZones2Stage(ptrs, meta, s.m, *s.stage, {.NodeIPv4 = "203.0.113.7"}, {"192.0.2.1"});
  }
  const archive::AccountMetaDomain& d(size_t i) const { return meta.Domains.at(i); }
};

TEST(PleskZones, SubdomainsJoinTheirParentsZoneOnlyWhenItIsImported) {
  ZoneCase c;
  c.host("a.example", zoneOf({rec("A", "@", "192.0.2.1"), rec("NS", "@", "ns1.old.example.")}));
  c.host("blog.a.example", zoneOf({rec("A", "@", "192.0.2.1"), rec("NS", "@", "ns1.old.example."),
                                   rec("TXT", "@", "hi")}),
         "a.example");
  c.host("b.example", zoneOf({rec("A", "@", "192.0.2.5")}, " FALSE "));
  c.host("shop.b.example", zoneOf({rec("A", "@", "192.0.2.1")}), "b.example");
  c.host("c.example", std::nullopt);
  c.host("x.c.example", zoneOf({rec("A", "@", "192.0.2.1")}), "c.example");
  c.host("d.example", zoneOf({rec("A", "elsewhere.example.", "192.0.2.1")}));
  c.run();
  EXPECT_EQ(c.d(0).ZoneFile, "dns/a.example.zone");
  EXPECT_EQ(c.d(0).DNS, "local");
  EXPECT_EQ(c.d(1).ZoneFile, "");
  EXPECT_EQ(c.d(1).ZoneInParent, "a.example");
  EXPECT_EQ(c.s.read("dns/a.example.zone"),
            "a.example.\t3600\tIN\tA\t203.0.113.7\n"
            "a.example.\t3600\tIN\tNS\tns1.old.example.\n"
            "blog.a.example.\t3600\tIN\tA\t203.0.113.7\n"
            "blog.a.example.\t3600\tIN\tTXT\t\"hi\"\n");
  // A switched-off parent: no zone of its own, the subdomain keeps its own.
  EXPECT_EQ(c.d(2).ZoneFile, "");
  EXPECT_EQ(c.d(3).ZoneInParent, "");
  EXPECT_EQ(c.d(3).ZoneFile, "dns/shop.b.example.zone");
  // A parent without records: the same.
  EXPECT_EQ(c.d(5).ZoneInParent, "");
  EXPECT_EQ(c.d(5).ZoneFile, "dns/x.c.example.zone");
  // Nothing renders: only the warning.
  EXPECT_EQ(c.d(6).ZoneFile, "");
  EXPECT_FALSE(c.s.stage->exists("dns/d.example.zone"));
  EXPECT_TRUE(has(c.s.m.Warnings, "b.example: the DNS zone is switched off in Plesk (served elsewhere); it is not "
                                  "imported — add the zone here yourself if this server should answer for it"));
  EXPECT_TRUE(has(c.s.m.Warnings,
                  "d.example: 1 record(s) outside the zone were not imported (elsewhere.example. A)"));
  // Each staged zone is accepted by named.
  for (const auto& [zone, file] : std::vector<std::pair<std::string, std::string>>{
           {"a.example", "dns/a.example.zone"}, {"shop.b.example", "dns/shop.b.example.zone"}}) {
    const std::string text = "$TTL 60\n@ IN SOA ns. h. 1 2 3 4 5\n@ IN NS ns1.old.example.\n" + c.s.read(file);
    kelvra::testing::WriteFile(c.s.tmp.path() + "/check.zone", text);
    sys::Command check{.program = "named-checkzone", .args = {"-q", zone, c.s.tmp.path() + "/check.zone"}};
    check.out = sys::Stream::Capture;
    check.err = sys::Stream::Capture;
    const sys::Completed done = sys::Execute(check);
    EXPECT_FALSE(done.err) << zone << ": " << done.out << done.errout;
    auto back = zone::readZoneText(c.s.read(file), zone + ".", file);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_FALSE(back->empty());
  }
}

// ---- DKIM ----------------------------------------------------------------------------

constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";

TEST(PleskDKIM, InlineFromTheKeyArchiveMissingOrBehindALink) {
  struct Case {
    std::string name;
    std::string inline_key, selector, active;
    std::string file;  // written into the key archive under the selector's name
    bool linked = false;  // the key archive holds a link there instead
    std::string zoneFile;
    bool staged;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"inline", std::string(kKey), "sel1", "", "", false, "dns/a.example.zone", true,
       "a.example: the source server's DKIM key is kept and republished under our selector \"kelvra\" (it was "
       "\"src\"); the same public key stays valid, so signing does not break during the switch"},
      {"archive", "", "", "mail2024", std::string(kKey), false, "", true,
       "a.example: the source server's DKIM key is kept and republished under our selector \"kelvra\" (it was "
       "\"mail2024\"); the same public key stays valid, so signing does not break during the switch"},
      {"missing", "", "", "", "", false, "", false,
       "a.example: DKIM is on in the backup (selector \"default\") but no private key came with it; a new key is made "
       "here and its record published under our selector"},
      {"link", "", "", "s", std::string(kKey), true, "", false,
       "a.example: DKIM is on in the backup (selector \"s\") but no private key came with it; a new key is made here "
       "and its record published under our selector"},
  };
  for (const Case& c : cases) {
    Staged s;
    pleskMailsystem mail;
    mail.Prefs.DomainKeys.emplace();
    pleskDomainKeys& dk = *mail.Prefs.DomainKeys;
    dk.State = "true";
    dk.ActiveSelector = c.active;
    dk.Key.Selector = c.selector;
    dk.Key.PrivateKey = c.inline_key;
    dk.Content.push_back(s.spool("key", "keys"));
    if (!c.file.empty()) {
      const std::string sel = c.active.empty() ? "default" : c.active;
      if (c.linked) {
        s.put("outside.pem", c.file);
        s.link("plesk-src/keys/" + sel, "../../outside.pem");
      } else {
        s.put("plesk-src/keys/" + sel, c.file);
      }
    }
    archive::AccountMeta meta;
    meta.Domains.push_back({.Name = "a.example", .ZoneFile = c.zoneFile});
    if (!c.zoneFile.empty()) s.put(c.zoneFile, "src._domainkey.a.example. 3600 IN TXT \"v=DKIM1; p=x\"\n");
    pleskHost h;
    h.Name = "a.example";
    h.Mail = &mail;
    pleskDKIM2Stage(s.a, h, meta, s.m, *s.stage);
    EXPECT_EQ(s.stage->exists("dkim/a.example/kelvra.key"), c.staged) << c.name;
    std::vector<std::string> lines = s.m.Warnings;
    lines.insert(lines.end(), s.m.Notes.begin(), s.m.Notes.end());
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
  }
  // Switched off, or no domain keys at all: nothing.
  Staged s;
  pleskMailsystem off;
  off.Prefs.DomainKeys.emplace();
  off.Prefs.DomainKeys->State = " False ";
  pleskHost h;
  h.Name = "a.example";
  h.Mail = &off;
  pleskDKIM2Stage(s.a, h, {}, s.m, *s.stage);
  EXPECT_TRUE(s.m.Warnings.empty());
  EXPECT_TRUE(s.m.Notes.empty());
}

// ---- mail ------------------------------------------------------------------------------

pleskMailuser user(std::string name, pleskPassword prop, pleskPassword direct = {}, std::string quota = "") {
  pleskMailuser u;
  u.Name = std::move(name);
  u.PasswordProp = std::move(prop);
  u.PasswordDirect = std::move(direct);
  u.Quota = std::move(quota);
  return u;
}

TEST(PleskMail, NamesPasswordsQuotasForwardsAndNotes) {
  const std::string sha = "$6$saltsalt$Y9WmV3Qm2bJ5o2kQp8q0hQ6l1h3W8m0o1k6e7l5p2q9s4t8u0v3w1x5y7z9a2b4c6d8e0f1g3h5j7k9l";
  pleskMailsystem mail;
  mail.Prefs.CatchAll = " bounce:owner@a.example ";
  mail.Users = {
      user("zed", {"crypt", sha}, {}, "1024"),
      user(" Info ", {"plain", "pw"}, {"crypt", sha}, "-1"),
      user("sym", {"sym", "cipher"}, {}, "junk"),
      user("tab", {"plain", "a\tb"}, {}, "0"),
      user("typed", {"crypt", ""}, {"plain", "pw"}),
      user("", {"plain", "pw"}),
      user("bad user", {"plain", "pw"}),
      user("a/b", {"plain", "pw"}),
      user("x@y", {"plain", "pw"}),
      user("back\\slash", {"plain", "pw"}),
      user(".dot", {"plain", "pw"}),
  };
  pleskMailuser& zed = mail.Users[0];
  zed.Prefs.Mailbox.Enabled = " FALSE ";
  zed.Prefs.Redirects = {" Zed@A.Example ", "out@other.example", "nobody", " "};
  zed.Prefs.Aliases = {" Sales ", "a@b", "with space", ""};
  pleskAutoresponder on{.Status = " ON ", .Subject = base::Base64("Away")};
  on.Text.Value = "  Back soon  ";
  on.Limits = {{"end-date", "2026-01-01"}, {"end-date", " "}, {"ans-freq", "1"}};
  pleskAutoresponder old{.Status = "1", .Subject = "Old"};
  old.Text.Value = base::Base64("old form");
  pleskAutoresponder blank{.Status = "true"};
  pleskAutoresponder off{.Status = "off"};
  off.Text.Value = "x";
  zed.Prefs.Autoresponders = {on, blank};
  zed.Prefs.AutorespondersOld = {old, off};
  zed.Prefs.Spamassassin = pleskSpam{"on"};
  mail.Users[1].Prefs.Spamassassin = pleskSpam{"On"};
  mail.Users[2].Prefs.Spamassassin = pleskSpam{" on"};  // not trimmed: no note of its own

  Staged s;
  pleskHost h;
  h.Name = "a.example";
  h.Mail = &mail;
  archive::AccountMeta meta;
  auto got = pleskMail2Meta(nullptr, s.a, h, meta, s.m, *s.stage);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files, 0);

  struct Box {
    std::string address;
    std::string hash;  // "fresh" for a new SHA-512 crypt hash
    int64_t quota;
    bool active;
  };
  const std::vector<Box> want = {{"info@a.example", "fresh", 0, true},
                                 {"sym@a.example", "{CRYPT}*", 0, true},
                                 {"tab@a.example", "{CRYPT}*", 0, true},
                                 {"typed@a.example", "{CRYPT}*", 0, true},
                                 {"zed@a.example", "{SHA512-CRYPT}" + sha, 1024, false}};
  ASSERT_EQ(meta.Mailboxes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const archive::AccountMetaMailbox& b = meta.Mailboxes[i];
    EXPECT_EQ(b.Address, want[i].address);
    EXPECT_EQ(b.Domain, "a.example");
    EXPECT_EQ(b.LocalPart, want[i].address.substr(0, want[i].address.find('@')));
    EXPECT_EQ(b.Maildir, "mail/a.example/" + b.LocalPart);
    if (want[i].hash == "fresh") {
      EXPECT_TRUE(b.PasswordHash.starts_with("{SHA512-CRYPT}$6$")) << b.PasswordHash;
    } else {
      EXPECT_EQ(b.PasswordHash, want[i].hash) << b.Address;
    }
    EXPECT_EQ(b.QuotaBytes, want[i].quota) << b.Address;
    EXPECT_EQ(b.Active, want[i].active) << b.Address;
  }
  std::vector<std::string> aliases;
  for (const auto& al : meta.Aliases) {
    aliases.push_back(al.Source + " -> " + al.Destination + " " + al.Kind + " " + al.Domain + (al.Active ? "" : " off"));
  }
  EXPECT_EQ(aliases, (std::vector<std::string>{"zed@a.example -> Zed@A.Example alias a.example",
                                               "zed@a.example -> out@other.example forward a.example",
                                               "sales@a.example -> zed@a.example alias a.example"}));
  ASSERT_EQ(meta.Autoresponders.size(), 2u);
  EXPECT_EQ(meta.Autoresponders[0].Subject, "Away");
  EXPECT_EQ(meta.Autoresponders[0].Message, "Back soon");
  EXPECT_EQ(meta.Autoresponders[0].Ends, "2026-01-01");
  EXPECT_EQ(meta.Autoresponders[1].Subject, "Old");
  EXPECT_EQ(meta.Autoresponders[1].Message, "old form");
  EXPECT_EQ(meta.Autoresponders[1].Ends, "");
  for (const auto& r : meta.Autoresponders) {
    EXPECT_EQ(r.Address, "zed@a.example");
    EXPECT_EQ(r.Interval, 1);
    EXPECT_TRUE(r.Active);
  }
  const auto pwWarning = [](const std::string& address, const std::string& shape) {
    return "mailbox " + address + " uses a password form Kelvra cannot carry over (" + shape +
           "); it is created so mail keeps being delivered, but the password must be reset with `kelvctl mailbox "
           "passwd " + address + "`";
  };
  EXPECT_EQ(s.m.Warnings,
            (std::vector<std::string>{
                "a.example: a mailbox with the name \"\" cannot be created here and is not imported",
                "a.example: a mailbox with the name \".dot\" cannot be created here and is not imported",
                "a.example: a mailbox with the name \"a/b\" cannot be created here and is not imported",
                "a.example: a mailbox with the name \"back\\\\slash\" cannot be created here and is not imported",
                "a.example: a mailbox with the name \"bad user\" cannot be created here and is not imported",
                pwWarning("sym@a.example", "encrypted with the source server's key"),
                pwWarning("tab@a.example", "type \"plain\""),
                pwWarning("typed@a.example", "crypt empty"),
                "a.example: a mailbox with the name \"x@y\" cannot be created here and is not imported",
                "the autoresponder for zed@a.example is switched on but has no message text in the backup; it was not "
                "imported"}));
  EXPECT_EQ(s.m.Notes,
            (std::vector<std::string>{
                "a.example: mailboxes had their own spam filter settings on the source; filtering is node-wide here "
                "(rspamd), so the per-mailbox settings are not carried",
                "zed@a.example: the forward to \"nobody\" names no address and is not imported",
                "a.example has a catch-all (bounce:owner@a.example) on the source; Kelvra does not apply one silently "
                "— set it with `kelvctl alias add @a.example owner@a.example` if that is what you want"}));

  // The catch-all forms.
  for (const auto& [catchAll, note] : std::vector<std::pair<std::string, std::string>>{
           {"reject", ""},
           {"owner@b.example", "a.example has a catch-all (owner@b.example) on the source; Kelvra does not apply one "
                               "silently — set it with `kelvctl alias add @a.example owner@b.example` if that is what "
                               "you want"}}) {
    pleskMailsystem one;
    one.Prefs.CatchAll = catchAll;
    one.Users = {user("info", {"crypt", sha})};
    h.Mail = &one;
    importMapping m;
    archive::AccountMeta none;
    ASSERT_TRUE(pleskMail2Meta(nullptr, s.a, h, none, m, *s.stage));
    EXPECT_EQ(m.Notes, note.empty() ? std::vector<std::string>{} : std::vector<std::string>{note});
  }
  // No users: not even the catch-all is told.
  pleskMailsystem empty;
  empty.Prefs.CatchAll = "someone@b.example";
  h.Mail = &empty;
  importMapping quiet;
  ASSERT_TRUE(pleskMail2Meta(nullptr, s.a, h, meta, quiet, *s.stage));
  EXPECT_TRUE(quiet.Notes.empty());
}

TEST(PleskMail, MaildirsChosenByCurAndMovedByRename) {
  Staged s;
  pleskMailsystem mail;
  mail.Content.push_back(s.spool("domainmail", "dm"));
  // one: its own archive has no cur, the domain archive has: that one.
  // two: its own archive has cur. three: only a directory without cur.
  // four: its maildir is a link in the export; five: reached through one.
  mail.Users = {user("one", {"plain", "pw"}), user("two", {"plain", "pw"}), user("three", {"plain", "pw"}),
                user("four", {"plain", "pw"}), user("five", {"plain", "pw"})};
  mail.Users[0].Prefs.Mailbox.Content.push_back(s.spool("mailbox", "mb1", "one/Maildir"));
  mail.Users[1].Prefs.Mailbox.Content.push_back(s.spool("mailbox", "mb2", "two/Maildir"));
  mail.Users[4].Prefs.Mailbox.Content.push_back(s.spool("mailbox", "mb5", "lnk/Maildir"));
  s.put("plesk-src/mb1/one/Maildir/new/x", "x");
  s.put("plesk-src/dm/one/Maildir/cur/1", "12345");
  s.put("plesk-src/dm/one/Maildir/cur/2", "12");
  s.put("plesk-src/mb2/two/Maildir/cur/1", "abc");
  s.put("plesk-src/dm/two/Maildir/cur/9", "not chosen");
  s.put("plesk-src/dm/three/Maildir/new/1", "n");
  s.put("elsewhere/Maildir/cur/secret", "secret");
  s.link("plesk-src/dm/four/Maildir", "../../../elsewhere/Maildir");
  s.link("plesk-src/mb5/lnk", "../../elsewhere");
  pleskHost h;
  h.Name = "a.example";
  h.Mail = &mail;
  archive::AccountMeta meta;
  auto got = pleskMail2Meta(nullptr, s.a, h, meta, s.m, *s.stage);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files, 4);
  EXPECT_EQ(got->bytes, 11);
  EXPECT_EQ(testing::treeOf(s.path("mail")),
            "a.example/one/Maildir/cur/1 5\n"
            "a.example/one/Maildir/cur/2 2\n"
            "a.example/three/Maildir/new/1 1\n"
            "a.example/two/Maildir/cur/1 3\n");
  EXPECT_EQ(s.m.Notes, (std::vector<std::string>{"mailbox five@a.example has no messages in the backup",
                                                 "mailbox four@a.example has no messages in the backup"}));
  EXPECT_EQ(s.read("elsewhere/Maildir/cur/secret"), "secret");
  struct ::stat st{};
  ASSERT_EQ(::stat(s.path("mail/a.example/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(meta.Mailboxes.size(), 5u);

  // A target that cannot be made ends the mapping.
  Staged bad;
  pleskMailsystem m2;
  m2.Content.push_back(bad.spool("domainmail", "dm"));
  m2.Users = {user("one", {"plain", "pw"})};
  bad.put("plesk-src/dm/one/Maildir/cur/1", "1");
  bad.put("mail", "a file where the directory goes");
  h.Mail = &m2;
  archive::AccountMeta meta2;
  EXPECT_FALSE(pleskMail2Meta(nullptr, bad.a, h, meta2, bad.m, *bad.stage));
}

// ---- databases -----------------------------------------------------------------------

pleskDatabase database(std::string name, std::string type, std::optional<pleskCid> dump,
                       std::vector<pleskDBUser> users = {}) {
  pleskDatabase d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  if (dump) d.Content.push_back(*dump);
  d.Users = std::move(users);
  return d;
}

TEST(PleskDatabases, NamesDumpsUsersAndWarnings) {
  Staged s;
  pleskDomain sub;
  const auto dump = [&](const std::string& dir, const std::string& file, const std::string& body) {
    pleskCid cid = s.spool("sqldump", dir);
    s.put("plesk-src/" + dir + "/" + file, body);
    return cid;
  };
  pleskCid nested = s.spool("sqldump", "nested");
  s.put("plesk-src/nested/a-dir/inner.sql", "inner");
  s.put("plesk-src/nested/b.sql", "the dump");
  s.link("plesk-src/nested/0link", "b.sql");
  pleskCid missing{.Type = "sqldump", .Path = "p"};
  missing.File.Name = "gone.tgz";
  sub.Databases = {
      database("shop", "mysql", dump("d1", "shop", "one"),
               {{.Name = "shopuser", .Password = {"plain", " s3cret "}, .Hosts = {"%", "localhost", " 192.0.2.1 ",
                                                                                 "bad host", "o'neil", ""}},
                {.Name = "symuser", .Password = {"sym", "cipher"}},
                {.Name = " ", .Password = {"plain", "x"}}}),
      database(" acme_shop ", "MariaDB", dump("d2", "acme_shop", "two"),
               {{.Name = "acme_u", .Password = {"plain", "pw2"}}}),
      database("pg", " PostgreSQL ", dump("d3", "pg", "three")),
      database("nodump", "mysql", std::nullopt),
      database("gone", "mysql", missing),
      database("my-db", "", dump("d4", "my-db", "four")),
      database("a_rather_long_name", "mysql", nested, {{.Name = "lonely", .Password = {"crypt", "$1$x$y"}}}),
      database("", "mysql", dump("d5", "x", "x")),
  };
  sub.LooseDBUsers = {{.Name = "Everywhere"}};
  archive::AccountMeta meta;
  meta.Account.Username = "acme";
  auto got = pleskDatabases2Meta(s.a, sub, meta, s.m, *s.stage);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->databases, (std::map<std::string, std::string>{{"a_rather_long_name", "acme_a_rather_long_name"},
                                                                {"acme_shop", "acme_shop2"},
                                                                {"shop", "acme_shop"}}));
  EXPECT_EQ(got->users, (std::map<std::string, std::string>{{"shopuser", "acme_shopuser"}}));
  ASSERT_EQ(meta.Databases.size(), 3u);
  const archive::AccountMetaDatabase& shop = meta.Databases[0];
  EXPECT_EQ(shop.Name, "acme_shop");
  EXPECT_EQ(shop.Dump, "db/acme_shop.sql");
  EXPECT_TRUE(shop.Restricted);
  ASSERT_EQ(shop.Users.size(), 3u);
  const std::vector<std::string> hosts = {"localhost", "%", "192.0.2.1"};
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(shop.Users[i].User, "acme_shopuser");
    EXPECT_EQ(shop.Users[i].Host, hosts[i]);
    EXPECT_EQ(shop.Users[i].CreateUser,
              "CREATE USER IF NOT EXISTS 'acme_shopuser'@'" + hosts[i] + "' IDENTIFIED BY 's3cret'");
    EXPECT_EQ(shop.Users[i].Grants,
              std::vector<std::string>{"GRANT ALL PRIVILEGES ON `acme\\_shop`.* TO 'acme_shopuser'@'" + hosts[i] + "'"});
  }
  EXPECT_EQ(meta.Databases[1].Name, "acme_shop2");
  EXPECT_EQ(meta.Databases[1].Users.at(0).User, "acme_u");
  EXPECT_EQ(meta.Databases[2].Name, "acme_a_rather_long_name");
  EXPECT_TRUE(meta.Databases[2].Users.empty());
  EXPECT_EQ(testing::treeOf(s.path("db")), "acme_a_rather_long_name.sql 8\nacme_shop.sql 3\nacme_shop2.sql 3\n");
  struct ::stat st{};
  ASSERT_EQ(::stat(s.path("db/acme_shop.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s.path("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(s.stage->exists("plesk-src/d4/my-db"));  // refused: left in the spool

  const auto importedAs = [](const std::string& name, const std::string& as) {
    return "the database " + name + " is imported as " + as +
           ": Kelvra reads a database's owner from its `<account>_` prefix, and so does its user. A website that "
           "names " + name + " or its user in its own configuration has to be changed — a WordPress site's "
           "wp-config.php is changed by this import (see the notes); anything else by you — or the site will not "
           "connect";
  };
  EXPECT_EQ(s.m.Warnings,
            (std::vector<std::string>{
                importedAs("shop", "acme_shop"),
                "the database user symuser could not be carried over: the backup stores its password as encrypted "
                "with the source server's key, which this node's engine cannot be given. The database is imported; "
                "give the user a password with `kelvctl db passwd acme acme_shop`",
                importedAs("acme_shop", "acme_shop2"),
                "NOT IMPORTED — the database pg is postgresql; Kelvra has no postgresql role, so it was not imported",
                "the database nodump has no dump in the backup and is not imported",
                "the manifest names the dump archive p/gone.tgz for database gone, which the export does not carry; "
                "the database is not imported",
                "NOT IMPORTED — the database \"my-db\" has a name this node cannot use (letters, digits and underscores "
                "only, at most 64); rename it on the source and export again",
                "the database a_rather_long_name would be imported as acme_a_rather_long_name, which is longer than "
                "the 16 characters this panel's own tools allow (a-z0-9_); it is imported under that name anyway — "
                "rename it afterwards if the panel refuses to show it",
                importedAs("a_rather_long_name", "acme_a_rather_long_name"),
                "the database user lonely could not be carried over: the backup stores its password as crypt $1$, which "
                "this node's engine cannot be given. The database is imported; give the user a password "
                "with `kelvctl db passwd acme acme_a_rather_long_name`",
                "no database user in the backup reaches acme_a_rather_long_name; the data is imported but nothing can "
                "connect to it until you make one with `kelvctl db user add`",
                "NOT IMPORTED — the database user Everywhere is granted on the subscription rather than on one "
                "database, which Kelvra has no equivalent for; make it per database with `kelvctl db user add`"}));
  EXPECT_EQ(s.m.Notes, (std::vector<std::string>{
                           "database user shopuser is created as acme_shopuser (the account's prefix, like the "
                           "database) and keeps its password (readable in the backup, hashed by the engine here), for "
                           "localhost, %, 192.0.2.1",
                           "database user acme_u keeps its password (readable in the backup, hashed by the engine "
                           "here), for localhost"}));
  // The password is in the statements and nowhere else.
  for (const auto& lines : {s.m.Warnings, s.m.Notes}) {
    for (const std::string& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

// ---- WordPress configuration ---------------------------------------------------------

TEST(PleskWPConfig, RenamesByOneScanAndNeverThroughALink) {
  Staged s;
  archive::AccountMeta meta;
  const auto site = [&](const std::string& name, const std::string& docroot = "") {
    meta.Domains.push_back({.Name = name, .DocRoot = docroot});
  };
  site("a.example");
  site("b.example");
  site("sub.a.example", "domains/a.example/public_html/sub");
  site("link.example");
  site("chain.example", "domains/chain.example/public_html/deep");
  site("big.example");
  site("plain.example");
  const std::string a =
      "<?php\ndefine(  'DB_NAME' ,   'shop'  );\ndefine('DB_USER', 'u');\n$x = 'shop';\n"
      "define('DB_PASSWORD', 'shop');\n";
  s.put("home/domains/a.example/public_html/wp-config.php", a, 0640);
  // Double quotes stay; the swapped pair is renamed once each.
  s.put("home/domains/b.example/public_html/wp-config.php",
        "define(\"DB_NAME\",\"acme_x\");\ndefine( \"DB_USER\" , 'u' );\ndefine('DB_NAME', \"shop\");\n");
  s.put("home/domains/a.example/public_html/sub/wp-config.php", "define('DB_NAME', 'acme_x');\n");
  // Links: the file itself, and a chain through directories of the export
  // to a file outside the staging tree.
  // The sentinel lies outside the staging tree.
  fs::create_directories(s.tmp.path() + "/sentinel");
  kelvra::testing::WriteFile(s.tmp.path() + "/sentinel/wp-config.php", "define('DB_NAME', 'shop');\n");
  s.link("home/domains/link.example/public_html/wp-config.php", "../../../../../sentinel/wp-config.php");
  s.link("home/domains/chain.example/public_html/deep", "../../hop");
  s.link("home/domains/hop", "../../../sentinel");
  s.put("home/domains/big.example/public_html/wp-config.php",
        "define('DB_NAME', 'shop');\n" + std::string(1 << 20, ' '));
  s.put("home/domains/plain.example/public_html/wp-config.php", "define('DB_NAME', 'other');\n");
  const std::string sentinel = testing::readText(s.tmp.path() + "/sentinel/wp-config.php");
  const std::string big = s.read("home/domains/big.example/public_html/wp-config.php");

  pleskRenameInWPConfig(meta, {{"shop", "acme_shop"}, {"acme_x", "shop"}}, {{"u", "acme_u"}}, s.m, *s.stage);
  EXPECT_EQ(s.read("home/domains/a.example/public_html/wp-config.php"),
            "<?php\ndefine('DB_NAME', 'acme_shop');\ndefine('DB_USER', 'acme_u');\n$x = 'shop';\n"
            "define('DB_PASSWORD', 'shop');\n");
  struct ::stat st{};
  ASSERT_EQ(::stat(s.path("home/domains/a.example/public_html/wp-config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(s.read("home/domains/b.example/public_html/wp-config.php"),
            "define(\"DB_NAME\", \"shop\");\ndefine(\"DB_USER\", 'acme_u');\ndefine('DB_NAME', \"acme_shop\");\n");
  EXPECT_EQ(s.read("home/domains/a.example/public_html/sub/wp-config.php"), "define('DB_NAME', 'shop');\n");
  EXPECT_EQ(testing::readText(s.tmp.path() + "/sentinel/wp-config.php"), sentinel);
  EXPECT_EQ(s.read("home/domains/big.example/public_html/wp-config.php"), big);
  EXPECT_EQ(s.read("home/domains/plain.example/public_html/wp-config.php"), "define('DB_NAME', 'other');\n");
  EXPECT_TRUE(s.m.Warnings.empty()) << ::testing::PrintToString(s.m.Warnings);
  const auto note = [](const std::string& d, const std::string& word, const std::string& to, const std::string& from) {
    return d + ": wp-config.php now names the " + word + " " + to + " (it named " + from +
           ", which this import renamed); nothing else in the file was changed";
  };
  EXPECT_EQ(s.m.Notes, (std::vector<std::string>{note("a.example", "database", "acme_shop", "shop"),
                                                 note("a.example", "database user", "acme_u", "u"),
                                                 note("b.example", "database", "shop", "acme_x"),
                                                 note("b.example", "database", "acme_shop", "shop"),
                                                 note("b.example", "database user", "acme_u", "u"),
                                                 note("sub.a.example", "database", "shop", "acme_x")}));
  // Nothing renamed: no file is opened, so not even a broken one is told.
  importMapping none;
  pleskRenameInWPConfig(meta, {}, {}, none, *s.stage);
  EXPECT_TRUE(none.Notes.empty());
}


// ---- the whole subscription, read and mapped ---------------------------------------------

const std::string kSHA = "$6$saltsalt$Y9WmV3Qm2bJ5o2kQp8q0hQ6l1h3W8m0o1k6e7l5p2q9s4t8u0v3w1x5y7z9a2b4c6d8e0f1g3h5j7k9l";

// A subscription with a subdomain in its zone, two mailboxes (one in the
// domain mail archive, one in its own with an encrypted password), a
// forward, an alias
// and an autoresponder, DKIM with its key in a "key" archive, a WordPress
// database whose site names it in wp-config.php, an alias, and a site on a
// PHP the node lacks.
std::string exampleManifest() {
  const std::string php = "<limits-and-permissions><scripting php=\"true\" php_version=\"8.3\"/></limits-and-permissions>";
  return "<migration-dump dump-version=\"18.0.52\"><domain name=\"example.com\"><preferences><domain-alias "
         "name=\"www2.example.com\"/></preferences><properties><ip><ip-address>192.0.2.9"
         "</ip-address></ip><dns-zone ttl=\"300\"><dnsrec type=\"SOA\" src=\"example.com.\" dst=\"ns.example.com.\"/>"
         "<dnsrec type=\"A\" src=\"example.com.\" dst=\"192.0.2.9\"/><dnsrec type=\"MX\" src=\"example.com.\" "
         "dst=\"mail.example.com.\" opt=\"10\"/><dnsrec type=\"A\" src=\"mail\" dst=\"192.0.2.9\"/><dnsrec "
         "type=\"TXT\" src=\"example.com.\" dst=\"v=spf1 ip4:192.0.2.9 -all\"/><dnsrec type=\"TXT\" "
         "src=\"mail2024._domainkey.example.com.\" dst=\"v=DKIM1; p=MIIB\"/><status><enabled>true</enabled></status>"
         "</dns-zone></properties><phosting www-root=\"/var/www/vhosts/example.com/httpdocs\">" + php +
         "<preferences><sysuser name=\"exuser\"><password type=\"crypt\">" + kSHA + "</password></sysuser>"
         "</preferences><content><cid type=\"user-data\" path=\"domains/example.com\"><content-file>"
         "backup_user-data_2601010000.tzst</content-file></cid></content><subdomains><subdomain name=\"blog\">"
         "<phosting www-root=\"httpdocs/blog\">" + php + "</phosting><properties><dns-zone><dnsrec type=\"A\" "
         "src=\"blog.example.com.\" dst=\"192.0.2.9\"/><dnsrec type=\"NS\" src=\"blog.example.com.\" "
         "dst=\"ns1.example.net.\"/></dns-zone></properties></subdomain></subdomains><sites><site name=\"old.example\">"
         "<phosting www-root=\"old\"><limits-and-permissions><scripting php=\"true\" php_version=\"5.6\"/>"
         "</limits-and-permissions></phosting></site></sites></phosting><mailsystem><content>"
         "<cid type=\"domainmail\" path=\"domains/example.com\"><content-file>backup_domainmail_2601010000.tzst"
         "</content-file></cid></content><mailusers><mailuser name=\"Info\" mailbox-quota=\"104857600\"><properties>"
         "<password type=\"crypt\">" + kSHA + "</password></properties><preferences><mailbox enabled=\"true\"/>"
         "<redirect>boss@other.example</redirect><alias>sales</alias><autoresponders><autoresponder status=\"on\" "
         "subject=\"Away\"><text>" + base::Base64("Back on Monday.") + "</text></autoresponder></autoresponders>"
         "</preferences></mailuser><mailuser name=\"old\"><properties><password type=\"sym\">x</password>"
         "</properties><preferences><mailbox><content><cid type=\"mailbox\" path=\"domains/example.com\" "
         "offset=\"old/Maildir\"><content-file>backup_mailbox_2601010001.tzst</content-file></cid></content>"
         "</mailbox></preferences></mailuser></mailusers><preferences><catch-all>reject</catch-all><domain-keys state=\"true\" "
         "active-selector=\"mail2024\"><content><cid type=\"key\" path=\"domains/example.com\"><content-file>"
         "backup_privatekey_2601010000.tzst</content-file></cid></content></domain-keys></preferences></mailsystem>"
         "<databases><database name=\"wp\" type=\"mysql\"><content><cid type=\"sqldump\" "
         "path=\"domains/example.com/databases/wp\"><content-file>backup_sqldump_2601010000.tzst</content-file></cid>"
         "</content><dbuser name=\"wpuser\"><password type=\"plain\">db-secret</password><acl><allowed-host>%"
         "</allowed-host></acl></dbuser></database></databases></domain></migration-dump>";
}

TEST(PleskToMetaContent, ExampleSubscriptionBecomesTheGoldenManifest) {
  setImportClock([] { return int64_t{1767225600}; });
  kelvra::testing::TempDir tmp;
  auto stage = Stage::open(tmp.path());
  ASSERT_TRUE(stage) << stage.error().Message();
  const std::vector<testing::Member> members = testing::pleskLayout(
      exampleManifest(),
      {{"domains/example.com/backup_user-data_2601010000.tzst",
        {testing::file("httpdocs/index.php", "<?php"), testing::file("httpdocs/blog/index.html", "blog"),
         testing::file("httpdocs/wp-config.php", "<?php\ndefine( 'DB_NAME', 'wp' );\ndefine('DB_USER', \"wpuser\");\n",
                       0640)}},
       {"domains/example.com/backup_domainmail_2601010000.tzst",
        {testing::file("info/Maildir/cur/1.eml", "Subject: hi\n\nhello\n")}},
       {"domains/example.com/backup_mailbox_2601010001.tzst",
        {testing::file("old/Maildir/cur/2.eml", "Subject: old\n\nmail\n")}},
       {"domains/example.com/backup_privatekey_2601010000.tzst",
        {testing::file("mail2024", std::string(kKey))}},
       {"domains/example.com/databases/wp/backup_sqldump_2601010000.tzst",
        {testing::file("wp", "CREATE TABLE t (id INT);\n")}}});
  testing::StringReader in(testing::tarOf(members));
  opreg::registerValidators();
  auto a = readPleskTar(nullptr, in, "backup.tar", **stage, false, false);
  ASSERT_TRUE(a) << a.error().Message();
  auto m = pleskToMeta(nullptr, *a, a->Domains.at(0), **stage,
                       {.Owner = "admin", .PHPDefault = "83", .NodeIPv4 = "203.0.113.7", .PHPSeries = {"83"}});
  setImportClock(nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  std::string got = testing::mappingReport(*m) + "## staged\n";
  for (const std::string top : {"home", "mail", "dns", "dkim", "db"}) got += testing::treeOf(tmp.path() + "/" + top);
  for (const std::string rel : {"dns/example.com.zone", "home/domains/example.com/public_html/wp-config.php"}) {
    got += "## " + rel + "\n" + testing::readText(tmp.path() + "/" + rel);
  }
  const std::string golden = std::string(KELVRA_SOURCE_DIR) + "/src/foreign/testdata/plesk_example.golden";
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) kelvra::testing::WriteFile(golden, got);
  EXPECT_EQ(got, testing::readText(golden));
}

}  // namespace plesk_content_test
}  // namespace kelvra::foreign
