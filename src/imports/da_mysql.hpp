// The databases of a DirectAdmin account, read straight from the source
// server's MySQL or MariaDB over SSH as the administrator DirectAdmin keeps
// in /usr/local/directadmin/conf/mysql.conf. The password is read into
// MYSQL_PWD on the source by each script and never leaves it, nor becomes
// an argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "imports/ssh.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::imports {

inline constexpr std::string_view kDAMySQLConf = "/usr/local/directadmin/conf/mysql.conf";

// The account's databases ("<user>_..." without "/"), sorted.
base::Result<std::vector<std::string>> databases(std::string_view user, const importSSH& ssh);
// 'value' with backslashes doubled and quotes escaped.
std::string sqlLiteral(std::string_view v);
// The CREATE USER IF NOT EXISTS and GRANT statements of the users holding
// database-level privileges on the database, one per line; "" for none.
base::Result<std::string> grantsFor(std::string_view db, const importSSH& ssh);
// The deadline of the database's dump: its tables' size on the source
// server at the floor rate (importSSH::StreamDeadline), and never less than
// the transport's command limit.
base::Duration dumpDeadline(std::string_view db, const importSSH& ssh);
// The users and grants, then mysqldump's output, into `path` (0600, its
// directory made 0700); the stream's close error is the result.
base::Error dumpDatabase(const opreg::Ctx* ctx, std::string_view db, const std::string& path, const importSSH& ssh);

// The lines every script starts with (for the tests).
std::string mysqlPreamble();

}  // namespace kelvra::imports
