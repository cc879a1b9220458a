/*
 * Falls back to mysqldump without looking whether that program exists.
 */
#include "backup/dumpbin.hpp"

#include "sys/process.hpp"

namespace kelvra::backup {

std::string mariadbDumpBinary() { return sys::LookPath("mariadb-dump") ? "mariadb-dump" : "mysqldump"; }

}  // namespace kelvra::backup
