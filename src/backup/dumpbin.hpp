// The programs the node backup runs to dump the customer database engine.
#pragma once

#include <string>

namespace kelvra::backup {

// "mariadb-dump" when that program is on the search path, else "mysqldump".
std::string mariadbDumpBinary();

}  // namespace kelvra::backup
