// Migration sources: where a bulk import takes its accounts from (a
// directory of panel backups on this node, or an old server over SSH). The
// bulk runner drives every kind through `importSource` alone: describe and
// list, check before a run, pre-copy an account, and fetch its backup for
// the import pipeline.
//
// A source is an immutable value built once per run invocation; it keeps
// nothing between calls, and every remote call starts its own ssh process,
// so its operations may run from several workers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foreign/stream.hpp"
#include "homedoor/opennamed.hpp"
#include "imports/check.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"

namespace kelvra::imports {

// One account a source offers. Later calls get it rebuilt from what the run
// keeps (User, Creator, Domain, Ref): a source works from User and Ref.
struct importSourceAccount {
  std::string User;
  std::string Creator;
  std::string Domain;
  std::string UserType;  // DirectAdmin: "user", "reseller" or "admin"
  bool Suspended = false;
  std::string Ref;  // the backup file (directory sources) or the account name (SSH sources)
};

// What a source staged itself beside the backup stream.
struct importPrepared {
  std::vector<std::string> Databases;  // dumps as db/<name>.sql in the staging directory
  int64_t HomeFiles = 0;
  int64_t MailFiles = 0;
  int64_t HomeBytes = 0;
  int64_t MailBytes = 0;
};

// An opened backup: the bytes of a panel's backup archive, uncompressed.
using importOpen = std::function<base::Result<std::unique_ptr<foreign::BackupStream>>()>;

// What Fetch gives for one account.
struct importFetch {
  std::string Label;   // the backup's name in the import's "reading %s" line
  std::string Source;  // becomes the import result's Source
  importOpen Open;     // called once by the import; absent when Dir is set
  std::optional<importPrepared> Prepared;
  std::function<void()> Cleanup;  // called once after the import, whatever its outcome
  // Paired by position: message i is used when its Text is the account's
  // name, ": " and warning i.
  std::vector<std::string> Warnings;
  std::vector<opreg::Message> WarningMsgs;
  int64_t Bytes = 0;
  // A backup that is a directory, instead of Open: opened once, as named,
  // and read through this descriptor alone.
  std::shared_ptr<const homedoor::NamedDir> Dir;
};

class importSource {
 public:
  virtual ~importSource() = default;
  virtual base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const = 0;
  virtual std::string Describe() const = 0;
  virtual base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                          const std::string& stage) const = 0;
  virtual base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const = 0;
  // The bytes now staged.
  virtual base::Result<int64_t> Presync(const opreg::Ctx* ctx, const importSourceAccount& a,
                                        const std::string& stage) const = 0;
  // The staging directory is kept between calls and runs.
  virtual bool ReusesStage() const = 0;
  // One Fetch of this source at a time.
  virtual bool Serialised() const = 0;
};

// The refusal of a pre-copy by a source that delivers whole archives:
// no_presync on "presync", naming the mode ("dir", "native", "pkgacct", "user").
base::Error noPresync(std::string_view mode);

// A source that delivers each account as one whole archive: nothing to
// pre-copy, and a staging directory emptied before every fetch. `serialised`
// sources make the archive on the old server, one at a time.
class archiveSource : public importSource {
 public:
  archiveSource(std::string_view mode, bool serialised) : mode_(mode), serialised_(serialised) {}
  base::Result<int64_t> Presync(const opreg::Ctx*, const importSourceAccount&, const std::string&) const override {
    return base::Fail(noPresync(mode_));
  }
  bool ReusesStage() const override { return false; }
  bool Serialised() const override { return serialised_; }

 private:
  std::string mode_;
  bool serialised_;
};

// A directory of backup archives on this node: the row about an account's
// file names it `resource`; the fetch opens the file where it lies.
class dirSource : public archiveSource {
 public:
  dirSource(std::string dir, std::string resource)
      : archiveSource("dir", false), Dir(std::move(dir)), resource_(std::move(resource)) {}
  std::string Dir;

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return Dir; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;

 private:
  std::string resource_;
};

}  // namespace kelvra::imports
