// The assembled DirectAdmin source ("assemble"): it needs nothing of
// DirectAdmin's backup machinery and writes nothing on the old server. The
// account's ~/domains and ~/imap are copied into its staging directory with
// rsync (again and again: a pre-copy while the old server stays live, then
// only what changed), each database is dumped there, and DirectAdmin's own
// settings files come back through one remote script as a frame stream that
// becomes a tar stream with the member names of a DirectAdmin user backup.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source.hpp"
#include "imports/ssh.hpp"

namespace kelvra::imports {

// One file the remote script sends: the first candidate that is a regular
// file, under `Name` in the produced tar.
struct daMember {
  std::string Name;
  std::vector<std::string> Candidates;
  bool Optional = false;
};

// The account's four members, then the 16 of each domain.
std::vector<daMember> daAccountMembers(std::string_view user);
std::vector<daMember> daDomainMembers(std::string_view user, std::string_view domain);
// The remote script that reports (check) or sends (fetch) the members; the
// account's shadow line is sent as "backup/.shadow" when it has one.
std::string emitScript(const std::vector<daMember>& members, std::string_view user, bool check);
// The remote script that sends each domain's autoresponder texts.
std::string replyScript(const std::vector<std::string>& domains);

// Runs rsync; exit status 24 (files vanished on the source) is success, any
// other failure the first line of its errors, or its exit when it printed
// none. Past `endsBy` its whole process group is stopped, and the failure
// is `stopped`.
base::Error rsyncTolerant(const std::vector<std::string>& args,
                          std::optional<std::chrono::steady_clock::time_point> endsBy = std::nullopt,
                          std::string_view stopped = "");

struct daStaged {
  int64_t HomeFiles = 0, MailFiles = 0, HomeBytes = 0, MailBytes = 0;
};
// The regular files below the staging directory's home/ and mail/.
daStaged countStaged(const std::string& stage);

class daAssembleSource : public importSource {
 public:
  explicit daAssembleSource(importSSH ssh, bool noPayload = false) : SSH(std::move(ssh)), NoPayload(noPayload) {}
  importSSH SSH;
  bool NoPayload = false;  // the trees are already staged: Fetch counts them

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return SSH.Target + " (read-only)"; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;
  base::Result<int64_t> Presync(const opreg::Ctx* ctx, const importSourceAccount& a,
                                const std::string& stage) const override;
  bool ReusesStage() const override { return true; }
  bool Serialised() const override { return false; }

  // The account's domains on the source, sorted.
  base::Result<std::vector<std::string>> daDomainsOf(std::string_view user) const;
  // The account's home on the source ("/home/<user>" when passwd gives none).
  std::string homeOf(std::string_view user) const;
  // The rsync and payload rows.
  std::vector<ImportCheck> checkPayload(std::string_view user) const;
  // Copies ~/domains and ~/imap into the staging directory; what is staged.
  base::Result<daStaged> syncPayload(const opreg::Ctx* ctx, const std::string& stage, std::string_view user) const;
  // The rsync arguments of one tree.
  std::vector<std::string> rsyncArgs(const std::string& remote, const std::string& local) const;
  // no_space on "source" when the blocks the account's trees hold on the
  // source, less what the stage holds of them already, would leave this
  // node's staging file system below the staging floor; else those bytes,
  // what the copy is to bring (0 when the source's probe failed).
  base::Result<int64_t> roomFor(std::string_view user, const std::string& home, const std::string& stage) const;
};

}  // namespace kelvra::imports
