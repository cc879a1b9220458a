/*
 * Runs webapps.set and webapps.status against a node record kept under a scoped root. The fixture
 * lays out PHP binaries and a base record; each test then edits node_, saves it, calls the
 * operation and compares the view, the refusal text or the record on disk. The operations load
 * their own copy, so node_ does not follow what they store, and saving it again puts the record
 * back to the test's starting point.
 */
#include "webapps/webapps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::webapps {
namespace {

// The tests rely on the series laid out in SetUp: 82 and 83 for php-fpm, 84 for LiteSpeed. Adding
// or dropping one changes which series count as installed and so the expected messages.
class WebappsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so without root nothing below is
    // touched.
    if (::geteuid() != 0) GTEST_SKIP() << "webapps.set requires root";
    // A successful set ends in lifecycle::reconcile, so its steps have to be filled in before any
    // test calls it.
    testing::FillReconcileSteps();
    for (std::string p : {"/usr/sbin/php-fpm8.2", "/opt/kelvra/php/83/sbin/php-fpm", "/opt/kelvra/lsphp/84/bin/lsphp"}) {
      // ofstream does not create directories, so the parents are made first. The files stay empty.
      std::filesystem::create_directories(std::filesystem::path(paths::At(p)).parent_path());
      std::ofstream(paths::At(p)) << "";
    }
    node_.Hostname = "node1.example.com";
    node_.Roles = {"web", "mail"};
    node_.Webserver = "nginx";
    // Differs from the 83 that webappsSet stores by default, so a test can tell the two defaults
    // apart.
    node_.DefaultPHP = "82";
    save();
  }
  void save() { ASSERT_TRUE(node_.Save()); }
  state::NodeState load() { return *state::LoadNode(); }
  // Flattens a result to one text to compare: "ok", or code/field: message. A failure without a
  // field leaves nothing after the slash, as in "role_required/: ...". An error that is no
  // opreg::Failure gives its bare message.
  std::string failure(const base::Result<WebappsView>& r) {
    if (r) return "ok";
    const opreg::Failure* f = base::As<opreg::Failure>(r.error());
    return f ? f->Code + "/" + f->Field + ": " + f->Message : r.error().Message();
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::ScopedRoot root_;
  state::NodeState node_;
  opreg::Ctx ctx_;
};

// Each case starts from empty webapps settings, so the refusal comes from the roles, the webserver
// and the parameters given.
TEST_F(WebappsOps, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    std::string webserver;
    WebappsSetParams p;
    std::string want;
  } cases[] = {
      {"no web role, address check alone", {"mail"}, "nginx", {.SSOIPCheck = "off"},
       "role_required/: the webapps are served by the web role (kelvctl role add web)"},
      {"webmail without mail role", {"web"}, "nginx", {.Webmail = "roundcube"},
       "role_required/webmail: webmail needs the mail role on this node (kelvctl role add mail)"},
      {"unknown webmail", {"web", "mail"}, "nginx", {.Webmail = "horde"},
       "invalid_parameter/webmail: webmail is snappymail, roundcube or off"},
      {"phpmyadmin word", {"web"}, "nginx", {.PHPMyAdmin = "yes"},
       "invalid_parameter/phpmyadmin: phpmyadmin is on or off"},
      {"series not installed", {"web"}, "nginx", {.PHP = "php8.1"},
       "invalid_parameter/php: PHP php8.1 is not a series this node has for the nginx provider; install "
       "kelvra-php81 first"},
      {"address check word", {"web"}, "nginx", {.SSOIPCheck = "tight"},
       "invalid_parameter/sso_ip_check: sso-ip-check is strict, loose, off"},
      {"other webserver", {"web"}, "caddy", {.PHPMyAdmin = "on"},
       "provider_unsupported/: the caddy provider has no rendered webapps vhost yet; switch the webserver "
       "provider or leave webmail and phpMyAdmin off"},
      {"litespeed with its series", {"web"}, "litespeed", {.PHPMyAdmin = "on", .PHP = "8.4"}, "ok"},
  };
  for (const Case& c : cases) {
    node_.Roles = c.roles;
    node_.Webserver = c.webserver;
    // Without this reset and the save, the settings stored by a case that succeeds would carry
    // over to the cases after it.
    node_.Webapps = {};
    save();
    EXPECT_EQ(failure(webappsSet(ctx_, c.p)), c.want) << c.name;
    // The caddy case matters here: the default series is filled in on the loaded copy before the
    // webserver is refused, and must not reach the disk. The "ok" case is left out because it does
    // store a series.
    if (c.want != "ok") { EXPECT_TRUE(load().Webapps.PHP.empty()) << c.name << ": nothing is written on a refusal"; }
  }
  // LiteSpeed with a stored series it lacks.
  node_.Roles = {"web"};
  node_.Webserver = "litespeed";
  // No PHP parameter is passed below, so the registry check is skipped and the stored 83 is caught
  // by the later check for a series that can be served.
  node_.Webapps = {.PHP = "83"};
  save();
  EXPECT_EQ(failure(webappsSet(ctx_, {.PHPMyAdmin = "on"})),
            "php_missing/php: the webapps are set to PHP 83, which is not installed for the SAPI the litespeed "
            "provider drives; install kelvra-lsphp83 or pick another series (kelvctl webapps set --php <XY>)");
}

TEST_F(WebappsOps, SetStoresNormalisedValues) {
  // Three spellings of one series must end up as the same stored key.
  for (std::string form : {"php8.3", "8.3", "83"}) {
    node_.Webapps = {};
    save();
    auto v = webappsSet(ctx_, {.Webmail = "snappymail", .PHP = form, .SessionHours = 4});
    ASSERT_TRUE(v) << failure(v);
    EXPECT_EQ(load().Webapps.PHP, "83") << form;
  }
  // Builds on what the last round of the loop stored: snappymail, 83 and 4 hours. The -2 is passed
  // over and the 4 stays, while the address check is still taken.
  auto v = webappsSet(ctx_, {.SessionHours = -2, .SSOIPCheck = "strict"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SessionHours, 4);
  EXPECT_EQ(v->SSOIPCheck, "strict");
  // Pins the key order and the omitted keys: no versions, certificate gaps or notes, but an empty
  // hosts list.
  EXPECT_EQ(base::ToJSON(*v),
            R"({"webmail":"snappymail","phpmyadmin":false,"php":"83","session_hours":4,"sso_ip_check":"strict",)"
            R"("served":true,"hosts":[]})");

  // With no flags: the status, nothing written.
  std::string before = kelvra::testing::MustRead(paths::At("/etc/kelvra/node.yaml"));
  v = webappsSet(ctx_, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(kelvra::testing::MustRead(paths::At("/etc/kelvra/node.yaml")), before);

  // Turning on with no series stores the default one.
  node_.Webapps = {};
  save();
  // The stored series is 83 although the node's DefaultPHP is 82, so this default does not come
  // from that field.
  ASSERT_TRUE(webappsSet(ctx_, {.PHPMyAdmin = "on"}));
  EXPECT_EQ(load().Webapps.PHP, "83");
}

TEST_F(WebappsOps, StatusText) {
  node_.Roles = {"web"};
  // Hours are unset and the address check is an unknown word; the text must show the values in
  // effect, 12h and loose.
  node_.Webapps = {.Webmail = "roundcube", .PHPMyAdmin = true, .Versions = {{"roundcube", "1.7.2"}, {"phpmyadmin", "5.2.3"}},
                   .SSOIPCheck = "weird"};
  save();
  auto v = webappsStatus(ctx_, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(),
            "webmail      roundcube 1.7.2\nphpmyadmin   on 5.2.3\nphp          82\nsso window   12h\n"
            "sso ip check loose\n"
            "  webmail is on but this node has no mail role\n"
            "  phpMyAdmin is on without a local db role: it serves the databases of this server's accounts on their "
            "database servers (pma_remote)");
  // A view built by hand, as Text reads nothing but its own fields. One host has the webmail
  // prefix and one does not, to show both forms of the certificate hint.
  WebappsView hosts{.Webmail = "", .PHP = "83", .SessionHours = 12, .SSOIPCheck = "loose",
                    .Hosts = {"webmail.example.com", "node1.example.com"}, .HostsWithoutCertificate = {"webmail.example.com", "node1.example.com"}};
  EXPECT_EQ(hosts.Text(),
            "webmail      off\nphpmyadmin   off\nphp          83\nsso window   12h\nsso ip check loose\n"
            "hosts        webmail.example.com, node1.example.com\n"
            "  ! webmail.example.com has no certificate yet — kelvctl ssl issue example.com\n"
            "  ! node1.example.com has no certificate yet — kelvctl ssl issue node1.example.com");
}

}  // namespace
}  // namespace kelvra::webapps
