// A real WordPress site in a bed: Debian's wordpress package sits in the bed
// image's apt archive without being installed (installing it would pull in
// Apache's PHP module), so the site is made from the archived packages.
#pragma once

#include <string>

#include "testsupport/bed.hpp"

namespace kelvra::testing {

struct WordPressFiles {
  std::string Database, User, Password;  // the site's own database and login
  std::string Version;                   // the packaged upstream version, e.g. "6.1.9"
};

// Starts MariaDB, makes the system user `account` and its account file when
// missing, unpacks the archived wordpress package with the packages the image
// holds only in its archive into a scratch directory, copies
// /usr/share/wordpress from there dereferenced into `docroot` (owned by the
// account) with a plain wp-config.php for a new database and login, and links
// /opt/kelvra/php/82/bin/php to php8.2. WordPress is not installed yet: the
// caller runs "core install". On an error the calling test fails and the
// fields are empty.
WordPressFiles CopyWordPress(Bed& bed, const std::string& account, const std::string& docroot);

}  // namespace kelvra::testing
