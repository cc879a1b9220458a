// The source probes of a live migration: each road to the source (SSH, FTP,
// MySQL, one IMAP login) tried with the stored credentials and one harmless
// read. A probe never fails: whatever happens is its status and one line of
// detail, with every known secret hidden.
#pragma once

#include <string_view>
#include <vector>

#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "livemig/sources.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

// The one remote command of the SSH probe. It ends in "true": a source
// without mysqldump would otherwise end the command with status 1, and the
// probe would call the road broken where it only lacks the tool.
inline constexpr std::string_view kSSHProbeCommand =
    "id -un; echo ---; uname -srm; echo ---; command -v rsync >/dev/null && echo rsync; command -v mysqldump "
    ">/dev/null && echo mysqldump; true";

liveProbe probeSSH(const opreg::Ctx* ctx, const LiveMigration& m, liveCredentials& creds);
liveProbe probeFTP(const opreg::Ctx* ctx, const LiveMigration& m, const liveCredentials& creds);
liveProbe probeMySQL(const opreg::Ctx* ctx, const liveCredentials& creds);
std::vector<liveProbe> probeIMAP(const opreg::Ctx* ctx, const liveCredentials& creds);

// Status, detail and Found of the SSH probe from its command's output.
void sshProbeVerdict(std::string_view output, liveProbe& p);
// sys, mysql, information_schema or performance_schema, in any letter case.
bool isSystemDatabase(std::string_view name);
// The database names of SHOW DATABASES output without the four system
// schemas (any letter case), in their own case and order.
std::vector<std::string> userDatabases(std::string_view output);

}  // namespace kelvra::livemig
