#include "dbserver/dumpbin.hpp"

#include "sys/process.hpp"

namespace kelvra::dbserver {

std::string mariadbDumpBinary() { return sys::LookPath("mariadb-dump") ? "mariadb-dump" : "mysqldump"; }

}  // namespace kelvra::dbserver
