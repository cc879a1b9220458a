// PHP 8.5 for the web role in the daemon test bed. Debian 12 has no PHP 8.5
// and the bed is offline, so the role's eight php8.5-* packages come from a
// local flat repository of dummy packages built with dpkg-deb: they carry no
// PHP and no php8.5-fpm unit, only what apt and dpkg need to install them.
#pragma once

#include "testsupport/bed.hpp"

namespace kelvra::lifecycle {

// Builds the repository under /srv/php85 and adds it to apt's sources.
inline testing::BedResult addPHP85Repo(testing::Bed& bed) {
  bed.WriteFile("/srv/mkphp85.sh", R"(set -e
mkdir -p /srv/php85 /srv/build
for p in php8.5-fpm php8.5-mysql php8.5-curl php8.5-gd php8.5-mbstring php8.5-xml php8.5-zip php8.5-intl; do
  d=/srv/build/$p; mkdir -p $d/DEBIAN $d/usr/share/doc/$p
  printf 'Package: %s\nVersion: 8.5.0-1\nArchitecture: all\nMaintainer: t <t@t>\nDescription: stand-in\n' $p > $d/DEBIAN/control
  echo $p > $d/usr/share/doc/$p/README
  dpkg-deb -Zgzip --build $d /srv/php85/${p}_8.5.0-1_all.deb >/dev/null
done
cd /srv/php85; : > Packages
for f in *.deb; do
  dpkg-deb -f $f >> Packages
  printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' $f $(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1) >> Packages
done
echo 'deb [trusted=yes] file:/srv/php85 ./' > /etc/apt/sources.list.d/kv-php85.list
/usr/bin/apt-get update -qq -o Dir::Etc::sourcelist=sources.list.d/kv-php85.list -o Dir::Etc::sourceparts=- \
  -o APT::Get::List-Cleanup=0
)");
  return bed.Sh("bash /srv/mkphp85.sh 2>&1");
}

// Purges the dummy packages and drops the repository again.
inline void removePHP85Repo(testing::Bed& bed) {
  bed.Sh("/usr/bin/apt-get purge -y -qq 'php8.5-*' >/dev/null; rm -f /etc/apt/sources.list.d/kv-php85.list");
}

}  // namespace kelvra::lifecycle
