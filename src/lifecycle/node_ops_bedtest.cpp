// The node operations as the shipped kelvctl inside the daemon test bed: a
// bare server set up with the db and web roles, shown, reconciled, given a
// role it has, relieved of one, and marked. Real systemd, dpkg, nginx,
// MariaDB 10.11 (the node put on the newest mirrored series the catalogue
// supports the day it runs), nftables and apt, Debian's git and composer as the web
// role's tools; the role's PHP 8.5 packages are dummies from a local
// repository (php85_bed_testing.hpp). The bed is offline: a
// stand-in in front of apt-get records what needs the network (refreshing the
// package lists, reinstalling the engine's packages, and the base packages,
// two of which the bed's image lacks) and hands everything else to the real
// apt-get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/php85_bed_testing.hpp"
#include "state/dbseries_testing.hpp"
#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::lifecycle {
namespace {

using testing::Bed;
using testing::BedResult;

constexpr const char* kAptStandIn = R"(#!/bin/sh
case " $* " in
  *" update "*|*" --reinstall "*|*" iputils-ping "*) echo "apt-get $*" >> /run/kv-node-apt.log; exit 0 ;;
esac
exec /usr/bin/apt-get "$@"
)";

class NodeOpsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult served = testing::ServeEmptyPackageSource(b);
    ASSERT_EQ(served.status, 0) << served.err;
    BedResult r = addPHP85Repo(b);
    ASSERT_EQ(r.status, 0) << r.out;
    b.WriteFile("/usr/local/sbin/apt-get", kAptStandIn, 0755);
    // sshd running, as on any server (the set-up tests its configuration,
    // which wants the directory the running daemon keeps), stopped again at
    // the end if it was not.
    ASSERT_EQ(b.Sh("systemctl is-active --quiet ssh || touch /run/kv-node-ops-ssh; systemctl start ssh").status, 0)
        << b.Diagnose("ssh.service");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Sh("[ ! -e /run/kv-node-ops-ssh ] || systemctl stop ssh; rm -f /run/kv-node-ops-ssh");
    b.Sh("rm -f /usr/local/sbin/apt-get /run/kv-node-apt.log");
    removePHP85Repo(b);
    b.Sh("systemctl disable --now nginx apache2 mariadb 2>/dev/null; "
         "rm -rf /etc/kelvra /srv/wp-cli /usr/local/bin/wp /usr/local/lib/kelvra");
  }
  Bed& bed() { return Bed::Shared(); }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  std::string nodeYAML() { return bed().ReadFile("/etc/kelvra/node.yaml"); }
};

// The web role's WP-CLI: the release cannot be fetched from the bed, so a
// stand-in phar that the node fetches from a file address and checks by its
// digests, as an offline node's own mirror would serve it.
constexpr const char* kWPCLISource = R"(set -e
install -d /srv/wp-cli
printf '<?php\necho "WP-CLI stand-in\\n";\n' >/srv/wp-cli/wp-cli.phar
printf 'wordpress:\n  wp_cli_url: file:///srv/wp-cli/wp-cli.phar\n  wp_cli_sha512: %s\n  wp_cli_sha256: %s\n' \
  $(sha512sum /srv/wp-cli/wp-cli.phar | cut -d' ' -f1) $(sha256sum /srv/wp-cli/wp-cli.phar | cut -d' ' -f1)
)";

TEST_F(NodeOpsBed, ABareServerBecomesANodeAndItsRolesChange) {
  // A bare server whose node.yaml holds only where its software comes from
  // (the package source and WP-CLI's): the fresh record keeps it.
  bed().Sh("rm -rf /etc/kelvra; systemctl stop nginx apache2 2>/dev/null");
  BedResult pin = bed().Sh(kWPCLISource);
  ASSERT_EQ(pin.status, 0) << pin.err;
  bed().WriteFile("/etc/kelvra/node.yaml",
                  "hostname: \"\"\nupdates:\n  repo:\n    url: file:/srv/kelvra-repo\n" + pin.out);
  // The newest series of the product's mirror the catalogue still supports today.
  const auto series = testing::mirroredDBSeries();
  ASSERT_TRUE(series) << "the series catalogue supports no mirrored series today";
  BedResult r = kelvctl({"setup", "--roles", "db,web", "--webserver", "nginx", "--db-series", series->ID,
                         "--acme-email", "ops@example.org"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("mariadb.service") << bed().Diagnose("nginx.service");
  EXPECT_NE(r.out.find("[kelvra] setting up node "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(roles: db,web, webserver: nginx)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] role db: installing " + series->Label), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] role web: installing the nginx provider and PHP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] setup complete. Verify with: kelvctl doctor"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("systemctl is-active nginx mariadb").out, "active\nactive\n");
  EXPECT_EQ(bed().Sh("dpkg-query -W -f '${Status}\\n' php8.5-fpm").out, "install ok installed\n");
  std::string yaml = nodeYAML();
  EXPECT_NE(yaml.find("url: file:/srv/kelvra-repo"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("default_php: \"85\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("isolation: basic"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("acme_email: ops@example.org"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("wp_cli_url: file:///srv/wp-cli/wp-cli.phar"), std::string::npos) << yaml;
  // The web role's tools, installed by the reconcile that ends the set-up;
  // Debian 12 offers no Valkey, which waits unrecorded.
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/tools.yaml"), "installed:\n    - composer\n    - git\n    - wp-cli\n");
  EXPECT_EQ(bed().Sh("wp").out, "WP-CLI stand-in\n");
  EXPECT_NE(r.out.find("tool valkey waits for a valkey-server package"), std::string::npos) << r.out;

  r = kelvctl({"node", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nroles      db, web\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nwebserver  nginx\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nphp        85 (default), fpm SAPI\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndatabase   mariadb " + series->ID + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nagent      port 9443, panel (not joined)\n"), std::string::npos) << r.out;

  r = kelvctl({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] configuration re-rendered (roles: db,web)"), std::string::npos) << r.out;
  // The doctor passes only on the release the platform is built for, so a
  // Debian bed is never healthy.
  r = kelvctl({"doctor", "--json"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\"healthy\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"name\": \"profile\""), std::string::npos) << r.out;

  // A role the node has: only the log line, then the firewall and the reconcile.
  yaml = nodeYAML();
  r = kelvctl({"role", "add", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] role web is already installed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("installing"), std::string::npos) << r.out;
  EXPECT_EQ(nodeYAML(), yaml);

  // The web role is held by a domain; once it is gone the role goes, its packages stay.
  bed().WriteFile("/etc/kelvra/domains/a.example.yaml", "name: a.example\naccount: alice\n");
  r = kelvctl({"role", "remove", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: the web role still serves a.example — remove the domains first\n");
  EXPECT_EQ(nodeYAML(), yaml);
  bed().Sh("rm /etc/kelvra/domains/a.example.yaml");
  r = kelvctl({"role", "remove", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] role web removed — its packages stay installed; remove them with apt if you want "
                       "the space"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().Sh("dpkg-query -W -f '${Status}\\n' nginx php8.5-fpm").out,
            "install ok installed\ninstall ok installed\n");
  EXPECT_NE(kelvctl({"node", "show"}).out.find("\nroles      db\n"), std::string::npos);

  // Marked internal, shown as such; marking it again changes nothing.
  r = kelvctl({"role", "placement", "db", "--placeable", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\ninternal   db (never offered to customers)\n"), std::string::npos) << r.out;
  yaml = nodeYAML();
  r = kelvctl({"role", "placement", "db", "--placeable", "off"});
  EXPECT_NE(r.out.find("[kelvra] the db role is already internal (not placeable)"), std::string::npos) << r.out;
  EXPECT_EQ(nodeYAML(), yaml);
  r = kelvctl({"role", "placement", "db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--placeable on|off is required"), std::string::npos) << r.err;
}

// Set-up again on a node with a host name: the stored addresses and
// certificate address stay, the new address parameter is ignored.
TEST_F(NodeOpsBed, SetupOfAStoredNodeKeepsItsAddresses) {
  bed().Sh("rm -rf /etc/kelvra");
  bed().WriteFile("/etc/kelvra/node.yaml",
                  "hostname: ftp1.example\nroles: [ftp]\nwebserver: nginx\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n"
                  "    type: shared\nacme_email: old@example.org\nupdates:\n  repo:\n    url: file:/srv/kelvra-repo\n");
  BedResult r = kelvctl({"setup", "--roles", "ftp", "--webserver", "apache", "--acme-email", "new@example.org"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] setting up node ftp1.example (roles: ftp, webserver: apache)"), std::string::npos)
      << r.out;
  const std::string yaml = nodeYAML();
  // The bed has only its loopback, which a fresh record never takes.
  EXPECT_NE(yaml.find("ipv4: 127.0.0.1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("acme_email: old@example.org\n"), std::string::npos) << yaml;
}

// The web server switch on a bed of its own (the old provider's packages are
// purged for real). A new provider that does not answer leaves the old one's
// packages and configuration in place with a warning; once it answers, the
// old provider goes.
TEST(NodeWebserverBed, TheOldProviderGoesOnlyOnceTheNewOneServes) {
  Bed bed;
  BedResult served = testing::ServeEmptyPackageSource(bed);
  ASSERT_EQ(served.status, 0) << served.err;
  auto kelvctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args);
  };
  // The bed's fail2ban lacks python3-systemd: the journal-reading sshd jail is off.
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles: [web]\nwebserver: nginx\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n"
                "    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\nupdates:\n  repo:\n    url: file:/srv/kelvra-repo\n"
                "firewall:\n  watch:\n    disabled:\n      - sshd\n");
  // The web role's install removes nginx's default site before its first reconcile.
  bed.Sh("rm -f /etc/nginx/sites-enabled/default");
  BedResult r = kelvctl({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("nginx.service");
  ASSERT_EQ(bed.Sh("systemctl is-active nginx").out, "active\n");

  // Apache runs, but nothing of it answers on port 80.
  bed.WriteFile("/etc/systemd/system/apache2.service.d/kv-silent.conf",
                "[Service]\nType=simple\nExecStart=\nExecStart=/bin/sleep infinity\nExecStop=\nExecReload=\n"
                "ExecReload=/bin/true\n");
  bed.Sh("systemctl daemon-reload");
  r = kelvctl({"webserver", "set", "apache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("apache2.service");
  EXPECT_NE(r.out.find("[kelvra] webserver provider is now apache\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the new provider is not serving yet ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") — the previous provider's packages and configuration were left in place; re-run this "
                       "command once it does\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bed.Sh("dpkg-query -W -f '${Status}\\n' nginx; test -e /etc/nginx/conf.d/kelvra.conf && echo kept").out,
            "install ok installed\nkept\n");
  EXPECT_NE(bed.ReadFile("/etc/kelvra/node.yaml").find("webserver: apache\n"), std::string::npos);

  // Apache answers: the same switch now removes nginx.
  bed.Sh("rm -r /etc/systemd/system/apache2.service.d/kv-silent.conf; systemctl daemon-reload; systemctl restart apache2");
  r = kelvctl({"webserver", "set", "apache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("apache2.service");
  EXPECT_EQ(r.err.find("not serving"), std::string::npos) << r.err;
  EXPECT_EQ(bed.Sh("systemctl is-active apache2").out, "active\n");
  EXPECT_NE(bed.Sh("dpkg-query -W -f '${Status}\\n' nginx 2>&1").out, "install ok installed\n");
  EXPECT_EQ(bed.Sh("test -e /etc/nginx/conf.d/kelvra.conf || echo gone").out, "gone\n");
  EXPECT_EQ(bed.Sh("ls /var/lib/kelvra/webserver-archive | grep -c '^nginx'").out, "1\n");
}

}  // namespace
}  // namespace kelvra::lifecycle
