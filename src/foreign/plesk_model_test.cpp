/*
 * Feeds hand-written manifests to `parsePleskManifest` and compares the records, the owners of
 * each subscription and the exact error texts with what is expected. The small readers, such as
 * `key()`, `phpVersion` and `oldIPs()`, are checked twice: on records that came out of the parser,
 * and on records filled in by hand with edge values. DOCTYPE refusal is covered on two separate
 * paths, the raw byte scan of `pleskRefuseDoctype` and the parser's own error. The tests share
 * nothing but the constant `kManifest`, so they can run in any order. ASSERT guards stand before
 * each dereference or index that would be undefined if a parse had come out short.
 */
#include "foreign/plesk_model.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"

namespace kelvra::foreign {
namespace plesk_model_test {

// A reseller with a customer and two subscriptions, one of them with a
// second site, a subdomain, mail, a zone, a database and a certificate; a
// domain without hosting; elements in a namespace, read by local name.
const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<migration-dump xmlns:p="urn:plesk" dump-version="18.0.52" content-included="true" encryption-type="none" agent-name="PleskX">
  <dump-info><cp-description><directories vhosts="/var/www/vhosts"/></cp-description></dump-info>
  <resellers><reseller login="r1"><clients><client login="c1"><domains>
    <domain name="example.com" www="true" guid="x">
      <properties>
        <ip><ip-type>shared</ip-type><ip-address> 203.0.113.5 </ip-address></ip>
        <ip ip-address="2001:db8::5"/>
        <dns-zone email="admin@example.com" type="master" ttl="86400" serial="7">
          <dns-zone-param name="refresh" value="10800"/>
          <dnsrec type="A" src="www.example.com." dst="203.0.113.5" opt="" status="0"/>
          <status><enabled>true</enabled></status>
        </dns-zone>
      </properties>
      <limits-and-permissions><limit name="disk_space"> 1073741824 </limit><limit name="max_site">5</limit></limits-and-permissions>
      <preferences><domain-alias name=" alias.example.com "/></preferences>
      <domain-aliases><domain-alias name="second.example.com"/><domain-alias name="  "/></domain-aliases>
      <p:phosting www-root="httpdocs" https="true" wapp="unknown" certificate="cert1">
        <limits-and-permissions><scripting php="true" php_version="" php_handler_id="plesk-php81-fpm" cgi="false"/></limits-and-permissions>
        <p:preferences>
          <sysuser name="exuser" quota="2147483648" shell="/bin/false"><password type="crypt">$6$salt$hash</password>
            <scheduled-tasks><task/><task/></scheduled-tasks></sysuser>
          <pdir name="private"><pduser name="u1"/></pdir>
        </p:preferences>
        <content><cid type="user-data" path="clients/c1/domains/example.com" offset="0"><content-file size="123"> backup_user-data_2401011200.tgz </content-file></cid></content>
        <sites><site name="shop.example.com" www="false"><phosting www-root="shop"><limits-and-permissions><scripting php="off"/></limits-and-permissions></phosting></site></sites>
        <subdomains><subdomain name="blog"><www-root>blog</www-root></subdomain></subdomains>
      </p:phosting>
      <mailsystem>
        <properties><status><enabled>true</enabled></status></properties>
        <mailusers><mailuser name="info" mailbox-quota="-1" forwarding-enabled="false">
          <properties><password type="plain">s3cret &amp; more</password></properties>
          <preferences><mailbox enabled="true" type="mdir"><content><cid type="mailbox"><content-file>mb.tgz</content-file></cid></content></mailbox>
            <redirect>a@b.example</redirect><redirect>c@d.example</redirect><alias>sales</alias>
            <autoresponders><autoresponder status="on" subject="Away"><text charset="UTF-8"><![CDATA[Back <soon>]]></text><autoresponder-limit name="ans-freq">1</autoresponder-limit></autoresponder></autoresponders>
            <autoresponder status="off" subject="Old"/>
            <spamassassin status="on"/>
          </preferences></mailuser></mailusers>
        <preferences><catch-all>bounce</catch-all><domain-keys state="true" active-selector="default"><domain-key><selector>default</selector><private-key>KEY</private-key></domain-key></domain-keys></preferences>
      </mailsystem>
      <databases><database name="wp" type="mysql" version="10.6"><db-server type="mysql"><host>localhost</host><port>3306</port></db-server>
        <dbuser name="wpu"><password type="plain">pw</password><acl><allowed-host>%</allowed-host></acl></dbuser>
        <content><cid type="sqldump"><content-file>db.tgz</content-file></cid></content></database>
        <dbusers><dbuser name="loose"/></dbusers></databases>
      <certificates><certificate name="cert1"><certificate-data>CERT</certificate-data><private-key>PKEY</private-key><ca-certificate>CA</ca-certificate></certificate></certificates>
    </domain>
    <domain name="nohosting.example"><properties/></domain>
  </domains></client>
  <client name="c3"><domains><domain name="second.example" owner-name="owner9"><phosting><preferences><sysuser name="second"/></preferences></phosting></domain></domains></client>
  </clients></reseller></resellers>
</migration-dump>
)";

// The sample mixes prefixed and plain tags: the first domain has `p:phosting` and `p:preferences`,
// the others plain `phosting`. Both must land in the same fields, so a reader that compared the
// full tag name would lose the hosting of example.com and with it the whole subscription.
TEST(PleskManifest, DecodesEveryRecordFieldByLocalName) {
  auto m = parsePleskManifest(kManifest);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Dump.XMLName, "migration-dump");
  EXPECT_EQ(m->Dump.DumpVersion, "18.0.52");
  EXPECT_EQ(m->Dump.ContentIncluded, "true");
  EXPECT_EQ(m->Dump.EncryptionType, "none");
  EXPECT_EQ(m->Dump.AgentName, "PleskX");
  EXPECT_EQ(m->Dump.Info.Directories.Vhosts, "/var/www/vhosts");
  // The sample holds three domains but two entries are expected: nohosting.example has no system
  // user, so it yields no subscription.
  ASSERT_EQ(m->Domains.size(), 2u);

  const pleskDomainEntry& e = m->Domains[0];
  EXPECT_EQ(e.Client, "c1");
  EXPECT_EQ(e.Reseller, "r1");
  // `d` refers into the record that `m` holds through a shared pointer, so `m` must stay unchanged
  // for as long as `d`, `ph`, `ms` and `mu` are in use.
  const pleskDomain& d = *e.Domain;
  EXPECT_EQ(d.Name, "example.com");
  EXPECT_EQ(d.WWW, "true");
  ASSERT_EQ(d.Properties.IPs.size(), 2u);
  EXPECT_EQ(d.Properties.IPs[0].Address, " 203.0.113.5 ");  // kept as written
  EXPECT_EQ(d.Properties.IPs[0].Type, "shared");
  EXPECT_EQ(d.Properties.IPs[1].AddrAttr, "2001:db8::5");
  // `oldIPs()` trims where the raw field does not, and takes the attribute when the element text
  // is empty: the first entry has only text, the second only the attribute.
  EXPECT_EQ(d.Properties.oldIPs(), (std::vector<std::string>{"203.0.113.5", "2001:db8::5"}));
  ASSERT_TRUE(d.Properties.Zone);
  EXPECT_EQ(d.Properties.Zone->Email, "admin@example.com");
  EXPECT_EQ(d.Properties.Zone->Serial, "7");
  ASSERT_EQ(d.Properties.Zone->Params.size(), 1u);
  EXPECT_EQ(d.Properties.Zone->Params[0].Value, "10800");
  ASSERT_EQ(d.Properties.Zone->Records.size(), 1u);
  EXPECT_EQ(d.Properties.Zone->Records[0].Src, "www.example.com.");
  EXPECT_EQ(d.Properties.Zone->Status.Enabled, "true");
  // The limit is written with blanks around it in the sample, so this also pins the trimming. The
  // name must match exactly, and an unknown name gives the same "" as an empty limit would.
  EXPECT_EQ(d.limit("disk_space"), "1073741824");
  EXPECT_EQ(d.limit("max_site"), "5");
  EXPECT_EQ(d.limit("missing"), "");
  // Names under `preferences` come before those under `domain-aliases`. The fourth alias is two
  // blanks, which trims to nothing and is dropped, leaving two of the three listed.
  EXPECT_EQ(d.domainAliases(), (std::vector<std::string>{"alias.example.com", "second.example.com"}));

  ASSERT_TRUE(d.Phosting);
  const pleskPhosting& ph = *d.Phosting;
  EXPECT_EQ(ph.WWWRoot, "httpdocs");
  EXPECT_EQ(ph.CertificateRef, "cert1");
  EXPECT_EQ(ph.Scripting.HandlerID, "plesk-php81-fpm");
  EXPECT_EQ(ph.Scripting.CGI, "false");
  ASSERT_TRUE(ph.Sysuser);
  EXPECT_EQ(ph.Sysuser->Name, "exuser");
  EXPECT_EQ(ph.Sysuser->Quota, "2147483648");
  EXPECT_EQ(ph.Sysuser->Password.Type, "crypt");
  EXPECT_EQ(ph.Sysuser->Password.Value, "$6$salt$hash");
  EXPECT_EQ(ph.Sysuser->Tasks.size(), 2u);
  ASSERT_EQ(ph.Pdirs.size(), 1u);
  EXPECT_EQ(ph.Pdirs[0].Users[0].Name, "u1");
  ASSERT_EQ(ph.Content.size(), 1u);
  EXPECT_EQ(ph.Content[0].File.Size, "123");
  EXPECT_EQ(ph.Content[0].key(), "clients/c1/domains/example.com/backup_user-data_2401011200.tgz");
  // Compares addresses: the result points at the entry inside `ph.Content`, not at a copy, so it
  // is valid only while that vector is alive and not resized.
  EXPECT_EQ(contentOfType(ph.Content, "user-data"), &ph.Content[0]);
  // "user" is a prefix of "user-data" and still finds nothing, since the kind is compared as a
  // whole.
  EXPECT_EQ(contentOfType(ph.Content, "user"), nullptr);
  EXPECT_EQ(wwwRoot(&ph), "httpdocs");
  // `php_version` is empty in the sample, so the series comes from the handler id:
  // "plesk-php81-fpm" gives "81".
  EXPECT_EQ(phpVersion(&ph).series, "81");
  EXPECT_TRUE(hasPHP(&ph));
  // `sites()` builds a new list, so it is kept in a local; the pointer passed to `hasPHP` below
  // would dangle if it were taken from a temporary that had already ended.
  const std::vector<pleskSite> sites = ph.sites();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].Name, "shop.example.com");
  EXPECT_FALSE(hasPHP(sites[0].Phosting ? &*sites[0].Phosting : nullptr));
  EXPECT_EQ(sites[1].Name, "blog");
  // This subdomain states its root as a direct child element and has no `phosting` of its own, so
  // the root is found on the site record and `Phosting` stays unset.
  EXPECT_EQ(sites[1].WWWRootEl, "blog");
  EXPECT_FALSE(sites[1].Phosting);

  ASSERT_TRUE(d.Mailsystem);
  const pleskMailsystem& ms = *d.Mailsystem;
  EXPECT_EQ(ms.Status.Enabled, "true");
  EXPECT_EQ(ms.Prefs.CatchAll, "bounce");
  ASSERT_TRUE(ms.Prefs.DomainKeys);
  EXPECT_EQ(ms.Prefs.DomainKeys->ActiveSelector, "default");
  EXPECT_EQ(ms.Prefs.DomainKeys->Key.PrivateKey, "KEY");
  ASSERT_EQ(ms.Users.size(), 1u);
  const pleskMailuser& mu = ms.Users[0];
  EXPECT_EQ(mu.Quota, "-1");
  EXPECT_EQ(mu.password().Type, "plain");
  // `&amp;` is one of the entities XML predefines, so it is decoded although a manifest may
  // declare none itself.
  EXPECT_EQ(mu.password().Value, "s3cret & more");
  EXPECT_EQ(mu.Prefs.Mailbox.Type, "mdir");
  // The mailbox archive has no `path` attribute; the key is then the bare file name, with no
  // leading slash.
  EXPECT_EQ(mu.Prefs.Mailbox.Content[0].key(), "mb.tgz");
  EXPECT_EQ(mu.Prefs.Redirects, (std::vector<std::string>{"a@b.example", "c@d.example"}));
  EXPECT_EQ(mu.Prefs.Aliases, (std::vector<std::string>{"sales"}));
  const auto ars = mu.autoresponders();
  // The entries under `autoresponders` come first, then the older direct ones, which is why "Away"
  // has index 0 and "Old" index 1. The CDATA text keeps its angle brackets as plain characters.
  ASSERT_EQ(ars.size(), 2u);
  EXPECT_EQ(ars[0].Text.Value, "Back <soon>");
  EXPECT_EQ(ars[0].Text.Charset, "UTF-8");
  EXPECT_EQ(ars[0].Limits[0].Value, "1");
  EXPECT_EQ(ars[1].Subject, "Old");
  ASSERT_TRUE(mu.Prefs.Spamassassin);
  EXPECT_EQ(mu.Prefs.Spamassassin->Status, "on");

  ASSERT_EQ(d.Databases.size(), 1u);
  EXPECT_EQ(d.Databases[0].Server.Host, "localhost");
  EXPECT_EQ(d.Databases[0].Server.Port, "3306");
  EXPECT_EQ(d.Databases[0].Users[0].Hosts, (std::vector<std::string>{"%"}));
  EXPECT_EQ(d.Databases[0].Users[0].Password.Value, "pw");
  EXPECT_EQ(d.Databases[0].Content[0].Type, "sqldump");
  // A user under `dbusers` belongs to no database, so it is kept on the domain and not added to
  // the users of "wp".
  ASSERT_EQ(d.LooseDBUsers.size(), 1u);
  EXPECT_EQ(d.LooseDBUsers[0].Name, "loose");
  ASSERT_EQ(d.Certificates.size(), 1u);
  EXPECT_EQ(d.Certificates[0].CACert, "CA");

  EXPECT_EQ(m->Domains[1].Domain->Name, "second.example");
  // The enclosing client is named "c3", but the domain's own `owner-name` takes precedence. The
  // reseller still comes from the enclosing element.
  EXPECT_EQ(m->Domains[1].Client, "owner9");
  EXPECT_EQ(m->Domains[1].Reseller, "r1");
}

// Builds the smallest domain that counts as a subscription: one with a system user whose name is
// not blank. `attrs` is pasted in as it stands, so it must be well-formed attribute text with its
// quotes.
std::string subscription(const std::string& attrs, const std::string& user = "u") {
  return "<domain " + attrs + "><phosting><preferences><sysuser name=\"" + user +
         "\"/></preferences></phosting></domain>";
}

// Owners are joined with single blanks and empty ones are kept, so the blanks in `want` matter: "a
// c1 " has no reseller, "b  " neither client nor reseller, and "b  r1" a reseller without a
// client.
TEST(PleskManifest, SubscriptionsAndTheirOwners) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // "name client reseller"
  };
  // The rows fix the precedence: `owner-name`, then the client's `login`, then its `name`. A
  // `login` that is present but empty still hides the name, so "c4" never shows up. A client with
  // neither gives "" and does not keep the "c1" of the client before it, while the reseller "r1"
  // still applies until its element closes.
  const std::vector<Case> cases = {
      {"no hosting, blank user", "<domain name=\"a\"/>" + subscription("name=\"b\"", " \t"), {}},
      {"owner-name wins over the client", "<client login=\"c2\">" + subscription("name=\"a\" owner-name=\"c1\"") +
                                              subscription("name=\"b\"") + "</client>",
       {"a c1 ", "b c2 "}},
      {"client by name, login even when empty",
       "<client name=\"c3\">" + subscription("name=\"a\"") + "</client><client login=\"\" name=\"c4\">" +
           subscription("name=\"b\"") + "</client>",
       {"a c3 ", "b  "}},
      {"outside any client", subscription("name=\"a\""), {"a  "}},
      {"nested reseller and client; the next client does not inherit",
       "<reseller login=\"r1\"><clients><client login=\"c1\"><domains>" + subscription("name=\"a\"") +
           "</domains></client><client>" + subscription("name=\"b\"") + "</client></clients></reseller>" +
           subscription("name=\"c\" vendor-login=\"r9\""),
       {"a c1 r1", "b  r1", "c  r9"}},
      {"a domain inside a domain is not seen on its own",
       "<domain name=\"outer\"><phosting><preferences><sysuser name=\"o\"/></preferences></phosting>" +
           subscription("name=\"inner\"") + "</domain>",
       {"outer  "}},
  };
  for (const Case& c : cases) {
    // Each body is wrapped in the expected root element here, so the rows can hold fragments with
    // several top-level elements.
    auto m = parsePleskManifest("<migration-dump>" + c.body + "</migration-dump>");
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    std::vector<std::string> got;
    for (const auto& e : m->Domains) got.push_back(e.Domain->Name + " " + e.Client + " " + e.Reseller);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PleskManifest, RefusesWhatIsNotAStrictManifest) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  };
  const std::string notXML = "the manifest is not readable as XML: XML syntax error on line ";
  const std::vector<Case> cases = {
      {"empty", "", notXML + "1: no element found"},
      {"unclosed", "<migration-dump><domain>", notXML + "1: no element found"},
      {"mismatched", "<migration-dump>\n<a></b></migration-dump>", notXML + "2: mismatched tag"},
      {"undeclared entity", "<migration-dump>&lol;</migration-dump>", notXML + "1: undefined entity"},
      {"junk after the root", "<migration-dump/><x/>", notXML + "1: junk after document element"},
      {"wrong root", "<dump><domain/></dump>", "the manifest's root element is <dump>, not <migration-dump>"},
      {"root by local name only", "<p:dump xmlns:p=\"urn:x\"/>",
       "the manifest's root element is <dump>, not <migration-dump>"},
      {"a DOCTYPE the parser meets itself",
       "<!DOCTYPE m [<!ENTITY a \"b\">]><migration-dump>&a;</migration-dump>", notXML + "1: a DOCTYPE is not allowed"},
  };
  for (const Case& c : cases) {
    auto m = parsePleskManifest(c.xml);
    // Must come before `m.error()` is read: a manifest that parsed has no error to give.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
  // All 20000 elements are left open, yet the error is about depth and not "no element found", so
  // the limit stops the parse before the input ends.
  std::string deep = "<migration-dump>";
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  auto m = parsePleskManifest(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "the manifest is not readable as XML: exceeded max depth");
  // Inside a domain the same limit is reported with the domain's name in front, in place of the
  // general "not readable as XML" text.
  std::string deepDomain = "<migration-dump><domain name=\"d\">";
  for (int i = 0; i < 20000; ++i) deepDomain += "<a>";
  m = parsePleskManifest(deepDomain);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "<domain \"d\">: exceeded max depth");
}

// The refusal works on raw bytes, so it needs no well-formed input: it also hits a declaration
// inside a comment and a `<!DOCTYPE` that is never closed. In `laughs`, `lol2` stands for ten
// `lol` and `lol3` for ten `lol2`, so one reference would grow to 100 copies, or 300 characters,
// if it were expanded.
TEST(PleskManifest, DoctypeAndEntitiesAreRefusedBeforeParsing) {
  const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>
<migration-dump>&lol3;</migration-dump>)";
  for (const std::string& bad : {laughs, std::string("<migration-dump><!-- <!ENTITY x> --></migration-dump>"),
                                 std::string("<migration-dump><!DOCTYPE</migration-dump>")}) {
    const base::Error err = pleskRefuseDoctype("backup_info_1.xml", bad);
    const auto* f = base::As<opreg::Failure>(err);
    ASSERT_TRUE(f) << bad;
    EXPECT_EQ(f->Code, "invalid_archive");
    EXPECT_EQ(f->Field, "file");
    EXPECT_EQ(f->Message,
              "backup_info_1.xml declares a DOCTYPE or entities; a Plesk manifest has neither, so it is not read");
  }
  EXPECT_FALSE(pleskRefuseDoctype("m", "<migration-dump><!doctype x></migration-dump>"));  // case counts
  // The sample contains `<![CDATA[`, so this also shows that `<!` alone is not enough to be
  // refused.
  EXPECT_FALSE(pleskRefuseDoctype("m", kManifest));
}

// No XML is parsed here. The records are filled in directly, which allows combinations that would
// be tedious to write as manifests.
TEST(PleskManifest, DerivedValues) {
  struct KeyCase {
    std::string path, file, want;
  };
  // Blanks and slashes around the path are dropped, so " /a/b/ " with "w" becomes the relative
  // "a/b/w". A path of "/" or "." adds nothing, and a blank file name gives "" whatever the path
  // says.
  for (const KeyCase& c : std::vector<KeyCase>{{"/", " web.tgz ", "web.tgz"},
                                               {"clients/c1/", "web.tgz", "clients/c1/web.tgz"},
                                               {" /a/b/ ", "w", "a/b/w"},
                                               {".", "w", "w"},
                                               {"clients", " ", ""}}) {
    pleskCid cid;
    cid.Path = c.path;
    cid.File.Name = c.file;
    EXPECT_EQ(cid.key(), c.want) << c.path << "|" << c.file;
  }
  struct Handler {
    const char* id;
    const char* want;  // "" for none
  };
  // Dots between the digits are skipped, so "7..4" reads as 74, but exactly two digits must
  // result: "8.10" has three and "5" has one, and both give none. The digits must follow "php"
  // directly, which rules out "php.74". Letter case and outer blanks do not matter.
  for (const Handler& h : std::vector<Handler>{{"plesk-php81-fpm", "81"},
                                               {"plesk-php7.4-fastcgi", "74"},
                                               {"alt-php82", "82"},
                                               {" PLESK-PHP83-FPM ", "83"},
                                               {"plesk-php7..4", "74"},
                                               {"php8.10", ""},
                                               {"plesk-php5", ""},
                                               {"module", ""},
                                               {"php.74", ""}}) {
    const PHPSeries s = pleskHandlerVersion(h.id);
    EXPECT_EQ(s.ok ? s.series : "", h.want) << h.id;
  }
  struct Version {
    std::string attr, element, handlerAttr, handlerEl, want;
  };
  // The sources are tried in the order of the columns, and one that yields no two-digit series is
  // passed over. With "8" and "7.4" the attribute fails and the element gives 74; with "8" and no
  // element, the handler attribute gives 80 ahead of the handler element's 74.
  for (const Version& v : std::vector<Version>{{"8.2", "7.4", "plesk-php80-fpm", "", "82"},
                                               {"8", "7.4", "", "", "74"},
                                               {"8", "", "plesk-php80-fpm", "plesk-php74-fpm", "80"},
                                               {"", "", "", "plesk-php74-fpm", "74"},
                                               {" 83 ", "", "", "", "83"},
                                               {"", "", "module", "", ""}}) {
    pleskPhosting ph;
    ph.Scripting.PHPVersion = v.attr;
    // An empty column leaves the optional unset, so those rows test an absent element and not one
    // with an empty version.
    if (!v.element.empty()) ph.PHPElement = pleskPHPElement{v.element};
    ph.Scripting.HandlerID = v.handlerAttr;
    ph.PHPHandler = v.handlerEl;
    const PHPSeries s = phpVersion(&ph);
    EXPECT_EQ(s.ok ? s.series : "", v.want) << v.attr << "|" << v.element << "|" << v.handlerAttr;
  }
  // A missing attribute is stored as "" and counts as on; the off values here are "false", "0" and
  // "off".
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"true", true}, {"1", true}, {" ON ", true}, {"false", false}, {"0", false}, {"off", false}}) {
    pleskPhosting ph;
    ph.Scripting.PHP = value;
    EXPECT_EQ(hasPHP(&ph), on) << value;
  }
  EXPECT_FALSE(hasPHP(nullptr));
  EXPECT_FALSE(phpVersion(nullptr).ok);
  EXPECT_EQ(wwwRoot(nullptr), "");
  // One record is used in two steps: the element alone is read first, then the attribute is added
  // and must win. Setting both at the start would leave the fallback untested.
  pleskPhosting roots;
  roots.WWWRootEl = " el ";
  EXPECT_EQ(wwwRoot(&roots), "el");
  roots.WWWRoot = " attr ";
  EXPECT_EQ(wwwRoot(&roots), "attr");

  pleskMailuser mu;
  mu.PasswordDirect = {"crypt", "$6$x"};
  EXPECT_EQ(mu.password().Value, "$6$x");
  // Setting just the type is enough to switch over: the form under `properties` is chosen although
  // its value is still empty, and the "crypt" one is no longer returned.
  mu.PasswordProp.Type = "plain";
  EXPECT_EQ(mu.password().Type, "plain");

  pleskProperties props;
  props.IPs = {{" 192.0.2.1 ", "192.0.2.9", ""}, {"", " ", ""}, {"", "192.0.2.2", ""}, {"", "192.0.2.2", ""}};
  EXPECT_EQ(props.oldIPs(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.2"}));
}

}  // namespace plesk_model_test
}  // namespace kelvra::foreign
