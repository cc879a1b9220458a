// Each mail domain's webmail choice in a temporary root: the outside
// address's checks in their order, the views and their list, and the
// change with its refusals, its log line and the reconcile it runs only
// when something changed.
#include "webapps/webmail.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::webapps {
namespace {

// Shared by the whole file because the step below is a free function; SetUp sets it back to zero
// for each case.
int reconciles = 0;
// Takes the place of the Network step and succeeds, so the count shows how often a reconcile got
// that far.
base::Error countReconcile(lifecycle::ReconcileInput&) {
  reconciles++;
  return nullptr;
}

// Puts code, field and message into one text, so a single comparison covers all three. The "plain:
// " prefix exposes an error that is not an opreg::Failure, even if its message would match.
std::string failure(const base::Error& err) {
  if (!err) return "ok";
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
}

// Each refused address passes the checks ahead of the one it is meant for, so a changed order of
// checks shows up as a different message.
TEST(ValidateWebmailURL, TheChecksInTheirOrder) {
  // These are 25 bytes, so 487 letters fill the limit of 512 exactly and 488 go one over it.
  const std::string host = "https://mail.example.net/";
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", "name the address of the external webmail (--url https://...)"},
      {host + std::string(512 - host.size(), 'a'), "ok"},
      {host + std::string(513 - host.size(), 'a'), "that address is too long"},
      {"https://mail.example.net/%zz", "\"https://mail.example.net/%zz\" is not a web address"},
      {"https://mail.example.net:80x/", "\"https://mail.example.net:80x/\" is not a web address"},
      {":mail", "\":mail\" is not a web address"},
      {"http://mail.example.net/", "an external webmail must be https:// — mail credentials are typed there"},
      {"mail.example.net", "an external webmail must be https:// — mail credentials are typed there"},
      {"https://bob@mail.example.net/", "\"https://bob@mail.example.net/\" is not a plain https address of a webmail"},
      {"https://mail.example.net/#inbox", "\"https://mail.example.net/#inbox\" is not a plain https address of a webmail"},
      {"https:///inbox", "\"https:///inbox\" is not a plain https address of a webmail"},
      {"https://1.2.3.4/", "\"https://1.2.3.4/\" has no host name"},
      {"https://[2001:db8::1]/", "\"https://[2001:db8::1]/\" has no host name"},
      {"https://Mail.Example.net/", "\"https://Mail.Example.net/\" has no host name"},
      {"HTTPS://mail.example.net:8443/roundcube/?_task=mail", "ok"},
      {"https://mail.xn--p1ai/", "ok"},
      {"https://mail.xn--a/", "\"https://mail.xn--a/\" has no host name"},
  };
  for (const Case& c : cases) {
    base::Error err = validateWebmailURL(c.url);
    // The table holds bare messages; the code and field are added here because they are the same
    // for each refusal.
    EXPECT_EQ(err ? failure(err) : "ok", c.want == "ok" ? "ok" : "invalid_parameter/url: " + c.want) << c.url;
  }
  // Each character sits in the path of an otherwise good address, so only the character check can
  // refuse it. It is printed as a number on failure, since a tab or newline would be hard to see.
  for (char c : std::string(" \t\r\n\"'<>\\"))
    EXPECT_EQ(failure(validateWebmailURL(std::string("https://mail.example.net/a") + c + "b")),
              "invalid_parameter/url: that address contains characters a link cannot carry")
        << int(c);
}

class WebmailChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is global, so without this it would carry over from an earlier case.
    reconciles = 0;
    lifecycle::SetStep(lifecycle::Step::Network, countReconcile);
    testing::FillReconcileSteps();
    // Snappymail is the node's client here, and so what the default choice must resolve to below.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       "hostname: h.example\nroles:\n  - web\nwebserver: nginx\nwebapps:\n  webmail: snappymail\n");
    // Two domains with local mail and one without: c.example exists, yet must be missing from the
    // list and refused a choice.
    for (const auto& [name, mail] : {std::pair{"a.example", "local"}, std::pair{"b.example", "local"},
                                     std::pair{"c.example", "remote"}})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/domains/") + name + ".yaml"),
                         std::string("name: ") + name + "\naccount: ann\nmail: " + mail +
                             "\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // Takes the counter out again, so tests that run later in the same process do not reconcile
  // through it.
  void TearDown() override { lifecycle::SetStep(lifecycle::Step::Network, nullptr); }
  // Reads the record again from its file, so it shows what was saved and not what a call returned.
  // A lone "|" means that both choice and address are empty.
  std::string stored(const std::string& name) {
    auto d = state::LoadDomain(name);
    return d ? d->Webmail.Provider + "|" + d->Webmail.URL : "?";
  }
  // As a member it exists before SetUp runs, which writes its files below this root.
  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_;
};

// One continuous story in which each step builds on the records left by the one before. The
// reconcile count runs along: external makes 1, roundcube 2, default 3, the repeated default adds
// none, off makes 4, and the refusals leave it there.
TEST_F(WebmailChoice, ListAndChange) {
  auto list = webmailDomains(ctx_, {});
  ASSERT_TRUE(list);
  // The comparison is exact, so it also proves that c.example is left out and that the text ends
  // without a newline.
  EXPECT_EQ(list->Text(),
            "DOMAIN                           CHOICE       SERVES       SIGN-ON\n"
            "a.example                        default      snappymail   yes\n"
            "b.example                        default      snappymail   yes");
  EXPECT_EQ(list->Domains[0].Host, "webmail.a.example");

  // The capital and the spaces around name and address are there on purpose: both must be cleaned
  // up before the record is looked up and the address checked.
  auto ext = webmailDomainSet(ctx_, {"A.example ", "external", " https://mail.example.net/ "});
  ASSERT_TRUE(ext) << failure(ext.error());
  EXPECT_EQ(ext->Provider, "");
  EXPECT_EQ(ext->URL, "https://mail.example.net/");
  EXPECT_EQ(ext->Host, "");
  EXPECT_FALSE(ext->SSO);
  EXPECT_EQ(logs_.back(), "webmail for a.example: https://mail.example.net/ (no single sign-on)");
  EXPECT_EQ(reconciles, 1);
  // The address is wider than its 12-character column, so a single space separates it from the
  // sign-on answer.
  EXPECT_NE(webmailDomains(ctx_, {})->Text().find("a.example                        external     "
                                                  "https://mail.example.net/ no"),
            std::string::npos);

  // Another client clears the address; "default" is stored empty; the same
  // choice again saves nothing and runs no reconcile.
  auto rc = webmailDomainSet(ctx_, {"a.example", "roundcube", ""});
  ASSERT_TRUE(rc);
  EXPECT_EQ(stored("a.example"), "roundcube|");
  EXPECT_EQ(logs_.back(), "webmail for a.example: roundcube on webmail.a.example");
  ASSERT_TRUE(webmailDomainSet(ctx_, {"a.example", "default", ""}));
  EXPECT_EQ(stored("a.example"), "|");
  EXPECT_EQ(reconciles, 3);
  // Remembered so that the repeated choice can be shown to log nothing.
  const size_t lines = logs_.size();
  auto same = webmailDomainSet(ctx_, {"a.example", "default", ""});
  ASSERT_TRUE(same);
  // The early return still gives a full view, with the empty choice resolved to the node's client.
  EXPECT_EQ(same->Provider, "snappymail");
  EXPECT_EQ(reconciles, 3);
  EXPECT_EQ(logs_.size(), lines);
  ASSERT_TRUE(webmailDomainSet(ctx_, {"b.example", "off", ""}));
  EXPECT_EQ(logs_.back(), "webmail for b.example: none");

  // Each request is stopped by a different check: mail not local, no such domain, an address
  // without "external", and "external" without an address.
  struct Case {
    WebmailDomainParams p;
    std::string want;
  } cases[] = {
      {{"c.example", "roundcube", ""},
       "mail_not_local/domain: c.example does not deliver mail here, so it has no webmail to choose (kelvctl mail "
       "local c.example)"},
      {{"z.example", "roundcube", ""}, "not_found/domain: no domain z.example on this node"},
      {{"a.example", "roundcube", "https://mail.example.net/"},
       "invalid_parameter/url: --url belongs with --provider external"},
      {{"a.example", "external", ""},
       "invalid_parameter/url: name the address of the external webmail (--url https://...)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(webmailDomainSet(ctx_, c.p).error()), c.want) << c.p.Domain;
  // Still the three changes of a.example and the one of b.example, so no refusal reached the
  // reconcile.
  EXPECT_EQ(reconciles, 4);

  // A node without a webmail serves none, whatever is stored.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h.example\nroles:\n  - web\nwebserver: nginx\n");
  // The node record is loaded on each call, so the rewritten file takes effect without any reset.
  auto none = webmailDomains(ctx_, {});
  ASSERT_TRUE(none);
  for (const WebmailDomainView& v : none->Domains) EXPECT_TRUE(v.Provider.empty() && v.Host.empty() && !v.SSO);
}

}  // namespace
}  // namespace kelvra::webapps
