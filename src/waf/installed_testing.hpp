// A rooted tree in which the firewall's pieces count as installed: the rule
// set's files for the given releases, the engines' files, stand-ins for
// dpkg-query (both engine packages installed), a2enmod and a2dismod (which
// make and remove the links they would) and apt-get (which fails: nothing is
// installed here), and hooks in place of nginx's version query and load probe.
// Made after the test's ScopedRoot; the hooks are put back when it goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "waf/modsec2.hpp"
#include "waf/modsec3.hpp"

namespace kelvra::waf {

class InstalledWAF {
 public:
  explicit InstalledWAF(const std::string& root, const std::vector<std::string>& releases = {"4.25.1"}) {
    using kelvra::testing::WriteFile;
    WriteFile(paths::At("/etc/passwd"), "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/bin/false\n");
    WriteFile(paths::At("/etc/group"), "root:x:0:\nwww-data:x:33:\n");
    for (const std::string& r : releases) WriteFile(paths::At(rulesFile(r)), "# rules\n");
    WriteFile(paths::At(modsec2Paths[0]), "so");
    WriteFile(paths::At(modsec2Paths[1]), "LoadModule security2_module x\n");
    WriteFile(paths::At(modsec3Paths[0]), "so");
    WriteFile(paths::At(modsec3Paths[1]), "1.28.3\n");
    (void)base::MkdirAll(root + "/etc/apache2/mods-enabled", 0755);
    standIns.Add("dpkg-query",
                 "case \"$*\" in *kelvra-modsecurity2*) echo 'ii 2.9.14+kelvra1';; "
                 "*kelvra-nginx-modsecurity*) echo 'ii 3.0.16+nginx1.28.3+kelvra2';; *) exit 1;; esac");
    standIns.Add("a2enmod", "echo \"a2enmod $*\" >>\"$LOG\"; ln -s x '" + root + "/etc/apache2/mods-enabled/'\"$2\".load");
    standIns.Add("a2dismod", "echo \"a2dismod $*\" >>\"$LOG\"; rm -f '" + root + "/etc/apache2/mods-enabled/'\"$2\".load");
    standIns.Add("apt-get", "echo \"apt-get $*\" >>\"$LOG\"; exit 100");
    standIns.Add("apt-mark", "echo \"apt-mark $*\" >>\"$LOG\"");
    savedQuery = modsec3VersionQuery;
    savedProbe = modsec3LoadProbe;
    modsec3VersionQuery = []() -> base::Result<std::string> { return std::string("nginx version: nginx/1.28.3\n"); };
    modsec3LoadProbe = [this](const std::string& directive) -> base::Error {
      probes.push_back(directive);
      return probeFails ? base::New("nginx: [emerg] module is not binary compatible") : base::Error();
    };
  }
  ~InstalledWAF() {
    modsec3VersionQuery = savedQuery;
    modsec3LoadProbe = savedProbe;
  }
  InstalledWAF(const InstalledWAF&) = delete;
  InstalledWAF& operator=(const InstalledWAF&) = delete;

  // The file whose presence makes a release of the rule set count as installed.
  static std::string rulesFile(const std::string& release) {
    return "/opt/kelvra/crs/" + release + "/rules/REQUEST-901-INITIALIZATION.conf";
  }

  sys::StandIns standIns;
  std::vector<std::string> probes;
  bool probeFails = false;

 private:
  std::function<base::Result<std::string>()> savedQuery;
  std::function<base::Error(const std::string&)> savedProbe;
};

}  // namespace kelvra::waf
