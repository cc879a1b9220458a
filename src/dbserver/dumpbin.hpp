// The program that dumps the customer database engine (the engine switch
// and the node backup run it).
#pragma once

#include <string>

namespace kelvra::dbserver {

// "mariadb-dump" when that program is on the search path, else "mysqldump".
std::string mariadbDumpBinary();

}  // namespace kelvra::dbserver
