// The web server row, with systemctl a stand-in (this machine has no
// systemd; health_bed asks the real one) and the LiteSpeed files under a
// temporary root.
#include "health/webserver.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

TEST(Webserver, KindUnitAndInterface) {
  testing::ScopedRoot root;
  sys::StandIns bins;
  // Active when the unit's name is listed in "active".
  bins.Add("systemctl", "echo \"$*\" >> \"$LOG\"\ngrep -qx \"$3\" \"$(dirname \"$0\")/active\" 2>/dev/null");
  struct {
    std::string name, kind, edition;
    bool lscache, installed;
    std::string version, active;
    bool ok;
    // `keys` lists the messages in order, without their common prefix and with their arguments in
    // braces; `asked` is the unit systemctl must be given, empty when it must not run.
    std::string detail, keys, asked;
  } cases[] = {
      {"nginx, active", "nginx", "", false, false, "", "nginx.service", true, "nginx, PHP over the fpm SAPI",
       "webProvider{provider=nginx} webSAPI{sapi=fpm} ", "nginx.service"},
      {"nginx with apache", "nginx_apache", "", false, false, "", "nginx.service", true,
       "nginx_apache, PHP over the fpm SAPI", "webProvider{provider=nginx_apache} webSAPI{sapi=fpm} ", "nginx.service"},
      {"no kind", "", "", false, false, "", "nginx.service", true, ", PHP over the fpm SAPI",
       "webProvider{provider=} webSAPI{sapi=fpm} ", "nginx.service"},
      {"apache, inactive", "apache", "", false, false, "", "nginx.service", false,
       "apache \u2014 apache2.service is not active", "webProvider{provider=apache} webUnitInactive{unit=apache2.service} ",
       "apache2.service"},
      {"openlitespeed, no version, lscache off", "litespeed", "ols", false, true, "", "lshttpd.service", true,
       "litespeed (OpenLiteSpeed), LSCache off, PHP over the lsphp SAPI",
       "litespeedBuild{build=OpenLiteSpeed} lscacheOff webSAPI{sapi=lsphp} ", "lshttpd.service"},
      {"enterprise with its version, lscache on, inactive", "litespeed", "lsws", true, true, "6.3.1\n", "", false,
       "litespeed (LiteSpeed Enterprise 6.3.1), LSCache on \u2014 lshttpd.service is not active",
       "litespeedBuild{build=LiteSpeed Enterprise 6.3.1} lscacheOn webUnitInactive{unit=lshttpd.service} ",
       "lshttpd.service"},
      {"litespeed not installed", "litespeed", "ols", false, false, "", "lshttpd.service", false,
       "litespeed is the active provider but nothing is installed in /usr/local/lsws",
       "litespeedNotInstalled{root=/usr/local/lsws} ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the files of an earlier litespeed case would make the "not installed" case
    // look installed.
    std::filesystem::remove_all(paths::At("/usr/local/lsws"));
    if (c.installed) testing::WriteFile(paths::At("/usr/local/lsws/bin/lswsctrl"), "");
    // An empty version leaves the file out, and the row then shows the edition label alone;
    // "6.3.1\n" also shows that the newline does not reach the row.
    if (!c.version.empty()) testing::WriteFile(paths::At("/usr/local/lsws/VERSION"), c.version);
    // An empty `active` writes a bare newline, which matches no unit name.
    testing::WriteFile(bins.dir() + "/active", c.active + "\n");
    testing::WriteFile(bins.Log(), "");
    state::NodeState node;
    node.Webserver = c.kind;
    node.LiteSpeed.Edition = c.edition;
    node.LiteSpeed.LSCache = c.lscache;
    advisor::check got = checkWebserver(node);
    EXPECT_EQ(got.name, "webserver");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.detail, c.detail);
    std::string keys;
    for (const opreg::Message& m : got.msgs) {
      keys += m.Key.substr(std::string("doctor.detail.").size());
      for (const auto& [k, v] : m.Args) keys += "{" + k + "=" + v + "}";
      keys += " ";
    }
    EXPECT_EQ(keys, c.keys);
    // The whole log is compared, so a second call or other arguments would fail the case as well.
    EXPECT_EQ(testing::ReadFile(bins.Log()), c.asked.empty() ? "" : "is-active --quiet " + c.asked + "\n");
  }
}

}  // namespace
}  // namespace kelvra::health
