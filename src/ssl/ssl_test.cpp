/*
 * Exercises name coverage, DNS warnings, written files, certificate uploads, list and renewal
 * texts and the timing of hostname orders. Small helpers build self-signed certificates and one
 * sample site that the tests share. Tests that touch stored state declare a ScopedRoot first and
 * build their paths from paths::Etc(). Many expectations compare whole messages, so a change of
 * wording in the code has to be made here as well.
 */
#include "ssl/ssl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "ssl/hostname.hpp"
#include "ssl/ops.hpp"
#include "ssl/renew.hpp"
#include "ssl/ssl_testing.hpp"
#include "ssl/store.hpp"
#include "state/certattempt.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

// Keeps the key beside its certificate because the upload tests need matching pairs, and mix the
// halves of two pairs to get a mismatch.
struct Pair {
  ca::Certificate cert;
  ca::PrivateKey key;
};

// A certificate for the DNS names (none: the common name alone).
Pair Make(std::vector<std::string> dns, int64_t notBefore, int64_t notAfter, std::string cn = "") {
  auto key = ca::PrivateKey::GenerateP256();
  // Without an explicit cn the first DNS name becomes the common name; with no DNS names cn is
  // used as given. That second form builds the leaf that has a common name only.
  ca::CertTemplate t{.serial = "\x03", .subject = {.common_name = cn.empty() && !dns.empty() ? dns[0] : cn, .dns = dns},
                     .not_before = notBefore, .not_after = notAfter, .digital_signature = true};
  // No issuer is passed and the same key serves as subject and signing key, so the certificate is
  // self-signed.
  return {*ca::Certificate::Sign(t, *key, nullptr, *key), *key};
}

// Starts a day in the past and ends 60 days ahead, so the certificate is valid whenever the test
// runs.
Pair Valid(std::vector<std::string> dns) {
  int64_t now = base::Time::Now().Unix();
  return Make(std::move(dns), now - kDay, now + 60 * kDay);
}

std::string KeyPEM(const ca::PrivateKey& k) { return ca::EncodePEM("EC PRIVATE KEY", *k.SEC1()); }

state::Domain Site(bool wildcard = false) {
  state::Domain d;
  d.Name = "a.test";
  d.Account = "bob";
  d.Wildcard = wildcard;
  d.Aliases = {{.Name = "www.a.test"}, {.Name = "old.test", .Redirect = true}};
  return d;
}

TEST(Issuance, Coverage) {
  // Each case gives the certificate's DNS entries and common name, the kind of site, and the exact
  // refusal text, where an empty want means the certificate is accepted.
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    std::string cn;
    bool wildcardSite;
    std::string want;  // empty: covered
  } cases[] = {
      {"a serving alias only", {"www.a.test"}, "", false, ""},
      {"the site's name in other case", {"A.Test"}, "", false, ""},
      {"a wildcard entry covers one label", {"*.a.test"}, "", false, ""},
      {"a redirecting alias only", {"old.test"}, "", false,
       "that certificate covers old.test, and this site answers to a.test, www.a.test"},
      {"a wildcard one label too deep", {"*.x.a.test"}, "", false,
       "that certificate covers *.x.a.test, and this site answers to a.test, www.a.test"},
      {"no partial wildcards", {"w*.a.test"}, "", false,
       "that certificate covers w*.a.test, and this site answers to a.test, www.a.test"},
      {"the common name is never read", {}, "a.test", false,
       "that certificate covers a.test, and this site answers to a.test, www.a.test"},
      {"the site's own wildcard needs the same entry", {"*.a.test"}, "", true, ""},
  };
  for (const Case& c : cases) {
    // The validity runs from 1970 to 2096 because coverage looks at names only; expiry is tested
    // with the uploads.
    Pair p = Make(c.dns, 0, 4000000000, c.cn);
    base::Error e = certificateCovers(p.cert, Site(c.wildcardSite));
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    auto* f = base::As<opreg::Failure>(e);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->Code, "certificate_name_mismatch");
    EXPECT_EQ(f->Field, "cert");
    EXPECT_EQ(f->Message, c.want) << c.name;
  }
  // A wildcard site lists its own wildcard among the names it answers to.
  base::Error e = certificateCovers(Make({"old.test"}, 0, 4000000000).cert, Site(true));
  // old.test redirects and so covers nothing, even on a wildcard site. The message lists the names
  // in siteNames order: the domain, the serving alias, then the wildcard.
  EXPECT_EQ(base::As<opreg::Failure>(e)->Message,
            "that certificate covers old.test, and this site answers to a.test, www.a.test, *.a.test");
}

TEST(Issuance, PendingAliasesAndDegradedNames) {
  Lines lines;
  opreg::Ctx ctx = lines.ctx();
  state::Domain d = Site();
  markPendingAliases(ctx, d, {"WWW.a.test"});
  EXPECT_TRUE(d.Aliases[0].PendingDNS);
  EXPECT_FALSE(d.Aliases[1].PendingDNS);
  ASSERT_EQ(lines.warn.size(), 1u);
  EXPECT_EQ(lines.warn[0],
            "[kelvra] www.a.test does not point to this server yet — left out of the certificate (the rest of a.test is "
            "unaffected).\n         It is picked up by the next `kelvctl ssl issue a.test` once its DNS is right.\n");
  markPendingAliases(ctx, d, {"www.a.test"});
  EXPECT_EQ(lines.warn.size(), 1u) << "still pending: nothing more";
  // An empty list means every name points here, so the flag set above is cleared and the return is
  // logged once.
  markPendingAliases(ctx, d, {});
  EXPECT_FALSE(d.Aliases[0].PendingDNS);
  ASSERT_EQ(lines.log.size(), 1u);
  EXPECT_EQ(lines.log[0], "www.a.test now points here and is included in the certificate");

  lines.warn.clear();
  markDegraded(ctx, d, {"www.a.test"});
  EXPECT_TRUE(lines.warn.empty()) << "an alias is not a degraded name";
  // Of the two names only a.test is reported, as the alias has its own warning. With one name left
  // the text uses the singular.
  markDegraded(ctx, d, {"a.test", "www.a.test"});
  ASSERT_EQ(lines.warn.size(), 1u);
  EXPECT_EQ(lines.warn[0],
            "[kelvra] the certificate for a.test leaves out a.test: that name does not point to this server yet.\n"
            "         Everything else is issued as normal — a certificate missing a name beats no\n"
            "         certificate — and it joins the list at the next issue or renewal once its\n"
            "         DNS is right (`kelvctl ssl issue a.test`).\n");
  // The previous warning is still in lines.warn, so this one is at index 1. Two names switch the
  // text to the plural.
  markDegraded(ctx, d, {"a.test", "mail.a.test"});
  EXPECT_NE(lines.warn[1].find("leaves out a.test, mail.a.test: those names do not point"), std::string::npos)
      << lines.warn[1];
}

TEST(Issuance, FailedOver) {
  base::Error e = base::New("acme: authorizing the order for a.test, mail.a.test: 400 :: connection :: mail.a.test");
  // The first name does not occur in the text and the second does, which shows that the search
  // goes on past a miss. The lines below cover no match, no names and no error.
  EXPECT_TRUE(failedOver(e, {"webmail.a.test", "mail.a.test"}));
  EXPECT_FALSE(failedOver(e, {"mta-sts.a.test"}));
  EXPECT_FALSE(failedOver(e, {}));
  EXPECT_FALSE(failedOver(nullptr, {"mail.a.test"}));
}

TEST(Issuance, MissingNamesAndTheWrittenFiles) {
  testing::ScopedRoot root;
  state::NodeState node;
  node.Roles = {"mail"};
  state::Domain d = Site(true);
  // Together with the node's mail role this adds mail.a.test to the wanted names, as the expected
  // list further down shows.
  d.Mail = "local";
  EXPECT_TRUE(certMissingNames(node, d).empty()) << "no certificate: nothing to compare";
  EXPECT_FALSE(certLacksResolvingName(node, d));

  // This must be the directory certDir gives for a.test, because certMissingNames finds the leaf
  // through the store and not through a path passed to it.
  std::string dir = paths::Etc() + "/ssl/a.test";
  Pair p = Valid({"a.test", "*.a.test"});
  ASSERT_FALSE(writeCertFiles(dir, p.cert.PEM(), KeyPEM(p.key)));
  EXPECT_EQ(certMissingNames(node, d), (std::vector<std::string>{"www.a.test", "old.test", "mail.a.test"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/privkey.pem").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir + "/fullchain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A file that exists keeps its mode.
  ASSERT_EQ(::chmod((dir + "/fullchain.pem").c_str(), 0640), 0);
  ASSERT_FALSE(writeCertFiles(dir, p.cert.PEM(), KeyPEM(p.key)));
  ASSERT_EQ(::stat((dir + "/fullchain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Install, Refusals) {
  testing::ScopedRoot root;
  testing::FillReconcileSteps();
  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node.test\nroles: []\nwebserver: nginx\n");
  state::Domain d = Site();
  // The install parameters carry only the domain's name, so its record has to be on disk
  // beforehand.
  ASSERT_TRUE(d.Save());
  int64_t now = base::Time::Now().Unix();
  Pair good = Valid({"www.a.test"});
  Pair redirect = Valid({"old.test"});
  // Valid from 90 days ago until yesterday. It is used once with a foreign key and once with its
  // own, which fixes the order of checks: a key mismatch is reported before expiry.
  Pair expired = Make({"a.test"}, now - 90 * kDay, now - kDay);
  Pair other = Valid({"a.test"});
  // The parameters are filled by position: domain, certificate, key, chain, then the certificate
  // file path. Each case names the expected code, field and message.
  struct Case {
    const char* name;
    SSLInstallParams p;
    std::string code, field, message;
  } cases[] = {
      {"cert_file over the API", {"a.test", good.cert.PEM(), KeyPEM(good.key), "", "/tmp/x.pem"}, "invalid_parameter",
       "cert_file", "cert_file, key_file and chain_file are command-line flags; send the PEM itself over the API"},
      {"empty certificate", {"a.test", " \n", KeyPEM(good.key)}, "parameter_required", "cert", "the certificate is empty"},
      {"empty key", {"a.test", good.cert.PEM(), "\n"}, "parameter_required", "key", "the private key is empty"},
      {"not a certificate", {"a.test", KeyPEM(good.key), KeyPEM(good.key)}, "invalid_parameter", "cert",
       "that is not a PEM certificate: no certificate in the certificate"},
      {"expired with the wrong key: the key first", {"a.test", expired.cert.PEM(), KeyPEM(good.key)},
       "invalid_parameter", "key", "the private key does not belong to this certificate: tls: private key does not match public key"},
      {"expired", {"a.test", expired.cert.PEM(), KeyPEM(expired.key)}, "certificate_expired", "cert",
       "that certificate expired on " + expiryDate(expired.cert)},
      {"a redirecting alias only", {"a.test", redirect.cert.PEM(), KeyPEM(redirect.key)}, "certificate_name_mismatch",
       "cert", "that certificate covers old.test, and this site answers to a.test, www.a.test"},
  };
  opreg::Ctx ctx;
  for (const Case& c : cases) {
    auto r = sslInstallOp(ctx, c.p);
    ASSERT_FALSE(r) << c.name;
    auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_TRUE(f) << c.name << ": " << r.error().Message();
    EXPECT_EQ(f->Code, c.code) << c.name;
    EXPECT_EQ(f->Field, c.field) << c.name;
    EXPECT_EQ(f->Message, c.message) << c.name;
  }
  // Every refusal has to come before the first write, so after all the cases the site still has no
  // stored leaf.
  EXPECT_FALSE(certDir("a.test") && currentLeaf(*certDir("a.test"))) << "nothing written by a refusal";

  // A chain of white space only: the certificate alone; the key keeps its text.
  Lines lines;
  opreg::Ctx logged = lines.ctx();
  auto v = sslInstallOp(logged, {"a.test", good.cert.PEM(), KeyPEM(good.key), " \n\t\n"});
  ASSERT_TRUE(v) << v.error().Message();
  // A blank chain must add nothing to fullchain.pem, not even its white space, so the file equals
  // the certificate's PEM byte for byte.
  EXPECT_EQ(testing::ReadFile(paths::Etc() + "/ssl/a.test/fullchain.pem"), good.cert.PEM());
  EXPECT_EQ(testing::ReadFile(paths::Etc() + "/ssl/a.test/privkey.pem"), KeyPEM(good.key));
  EXPECT_EQ(v->Source, "custom");
  EXPECT_TRUE(v->SSL);
  // Loads the record again to show that the custom source was saved to disk and not just returned
  // in the view.
  auto saved = state::LoadDomain("a.test");
  EXPECT_EQ(saved->CertSource, "custom");
  ASSERT_EQ(lines.log.size(), 1u);
  EXPECT_EQ(lines.log[0], "certificate installed for a.test, valid until " + expiryDate(good.cert) +
                              " (renewal will not touch it)");
  (void)other;
}

TEST(Install, CommandLineInput) {
  testing::ScopedRoot root;
  std::string dir = paths::Etc();
  testing::WriteFile(dir + "/c.pem", "CERT");
  testing::WriteFile(dir + "/k.pem", "KEY");
  // A certificate path without a key path is refused as a whole, with cert_file as the field and a
  // usage line as the message.
  auto only = sslInstallCLIInput(base::Any::Of(SSLInstallParams{.Domain = "a.test", .CertFile = dir + "/c.pem"}));
  ASSERT_FALSE(only);
  auto* f = base::As<opreg::Failure>(only.error());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "parameter_required");
  EXPECT_EQ(f->Field, "cert_file");
  EXPECT_EQ(f->Message, "give the certificate and its key as files: kelvctl ssl install <domain> --cert-file cert.pem "
                        "--key-file key.pem [--chain-file chain.pem]");
  auto missing = sslInstallCLIInput(
      base::Any::Of(SSLInstallParams{.Domain = "a.test", .CertFile = dir + "/c.pem", .KeyFile = dir + "/none.pem"}));
  ASSERT_FALSE(missing);
  // The certificate file exists here and the key file does not, so the field must point at the one
  // that could not be read.
  EXPECT_EQ(base::As<opreg::Failure>(missing.error())->Field, "key_file");
  EXPECT_EQ(base::As<opreg::Failure>(missing.error())->Code, "not_found");
  auto both = sslInstallCLIInput(
      base::Any::Of(SSLInstallParams{.Domain = "a.test", .CertFile = dir + "/c.pem", .KeyFile = dir + "/k.pem"}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Cert, "CERT");
  EXPECT_EQ(both->Key, "KEY");
  // The paths are cleared once the contents are read. sslInstallOp refuses a cert_file, as the
  // refusal test shows, so a path left in place would make the command fail.
  EXPECT_TRUE(both->CertFile.empty() && both->KeyFile.empty() && both->ChainFile.empty());
  // A value holding another parameter type gives an error rather than empty input.
  EXPECT_FALSE(sslInstallCLIInput(base::Any::Of(SSLIssueParams{})));
}

TEST(List, Text) {
  // The three rows differ on purpose: a full one with missing names and one failure, one with SSL
  // but no expiry date, and one without SSL that has only failures.
  SSLList list;
  list.Views = {
      {.Domain = "a.test", .SSL = true, .Expires = "2027-01-02", .Source = "acme", .Issuer = "Pebble",
       .Missing = {"www.a.test", "mail.a.test"}, .Attempts = 1, .LastError = "acme: boom",
       .RetryAfter = "2027-01-01T00:05:00Z"},
      {.Domain = "b.test", .SSL = true, .Source = "custom"},
      {.Domain = "c.test", .Attempts = 3},
  };
  // An unknown expiry shows as ?, a site without SSL as -, and short rows carry no trailing
  // blanks. The notes follow after an empty line; one attempt is singular, three are plural, and
  // the next time appears only when RetryAfter is set.
  EXPECT_EQ(list.Text(),
            "DOMAIN                           SSL      EXPIRES      SOURCE   ISSUER\n"
            "a.test                           yes      2027-01-02   acme     Pebble\n"
            "b.test                           yes      ?            custom\n"
            "c.test                           -\n"
            "\n"
            "! a.test: www.a.test, mail.a.test missing from the certificate (not pointing here yet)\n"
            "! a.test: 1 failed attempt, next 2027-01-01T00:05:00Z\n"
            "    acme: boom\n"
            "! c.test: 3 failed attempts");
  EXPECT_EQ(SSLList{}.Text(), "DOMAIN                           SSL      EXPIRES      SOURCE   ISSUER");
}

TEST(Renew, SummaryText) {
  // The cases show which parts depend on the data: the lines for skipped sites and the planner
  // appear only when set, a dry run says "would be renewed", and once something failed the failed
  // names are listed in place of the renewed ones.
  struct Case {
    SSLRenewResult r;
    std::string want;
  } cases[] = {
      {{}, "certificates up to date"},
      {{.Skipped = 1, .Planner = "schedule"}, "certificates up to date\n1 left alone\nrenewal moment decided by: schedule"},
      {{.Renewed = {"a.test", "b.test"}}, "2 renewed: a.test, b.test"},
      {{.Renewed = {"a.test"}, .Skipped = 2, .DryRun = true, .Planner = "ari"},
       "1 would be renewed: a.test\n2 left alone\nrenewal moment decided by: ari"},
      {{.Renewed = {"a.test"}, .Failed = {"b.test"}}, "1 renewed, 1 failed: b.test"},
      {{.Failed = {"b.test", "c.test"}, .DryRun = true}, "0 would be renewed, 2 failed: b.test, c.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.Text(), c.want);
}

TEST(Hostname, WhenAnOrderIsWantedAndWhenTried) {
  testing::ScopedRoot root;
  // A fixed clock makes the limit exact to the second: 30 days left still calls for an order, and
  // one second more does not.
  base::Time now = base::Time::Unix(1800000000);
  EXPECT_TRUE(hostnameCertWanted(std::nullopt, "node.test", now));
  EXPECT_TRUE(hostnameCertWanted(Make({"node.test"}, now.Unix() - 60 * kDay, now.Unix() + 30 * kDay).cert, "node.test", now))
      << "30 days exactly";
  EXPECT_FALSE(
      hostnameCertWanted(Make({"node.test"}, now.Unix() - 60 * kDay, now.Unix() + 30 * kDay + 1).cert, "node.test", now));
  EXPECT_TRUE(hostnameCertWanted(Make({"old.test"}, now.Unix(), now.Unix() + 80 * kDay).cert, "node.test", now))
      << "valid for another name only";

  // With no failure recorded the interval is six hours. The first failure below shortens it to
  // five minutes.
  EXPECT_EQ(hostnameRetryInterval("node.test").String(), "6h0m0s");
  EXPECT_TRUE(hostnameAttemptDue("node.test", now)) << "no marker";

  // A dns-only node without a zone: the message, recorded in the ledger.
  state::NodeState node;
  node.Hostname = "node.test";
  // Without the web role HTTP-01 cannot be answered, and without a zone DNS-01 cannot either, so
  // the call fails with a predictable message and still leaves a ledger entry.
  node.Roles = {"dns"};
  opreg::Ctx ctx;
  base::Error e = issueHostnameCert(ctx, node, "node.test");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "this node has no web role to answer an HTTP-01 challenge and no zone holding "
                         "_acme-challenge.node.test to answer a DNS-01 one");
  state::CertAttempts ledger{state::LoadCertAttempts()};
  ASSERT_TRUE(ledger.For("node.test"));
  EXPECT_EQ(ledger.For("node.test")->Failures, 1);
  EXPECT_EQ(hostnameRetryInterval("node.test").String(), "5m0s");

  recordHostnameAttempt();
  struct stat st {};
  ASSERT_EQ(::stat(hostnameMarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The marker was written just now, so the check uses the real clock instead of the fixed one.
  // With one failure the wait is five minutes: not due at once, due after five minutes and one
  // second.
  base::Time real = base::Time::Now();
  EXPECT_FALSE(hostnameAttemptDue("node.test", real));
  EXPECT_TRUE(hostnameAttemptDue("node.test", real.Add(base::Duration(5 * base::Duration::Minute + base::Duration::Second))));

  // Eight further failures on top of the first make nine, by which point the interval has grown
  // from five minutes to seven days.
  for (int i = 0; i < 8; i++) (void)issueHostnameCert(ctx, node, "node.test");
  EXPECT_EQ(hostnameRetryInterval("node.test").String(), "168h0m0s");
}

}  // namespace
}  // namespace kelvra::ssl
