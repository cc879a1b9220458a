// Reading a Plesk backup ("pleskbackup" export tar, or the same unpacked into
// a directory) into the spool "plesk-src" of the staging directory: the
// manifests written unchanged, the content archives the node can use
// (webspace, mail, database dumps, private keys) unpacked behind the
// staging guards, everything else read past and counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "foreign/plesk_model.hpp"
#include "foreign/staging.hpp"
#include "foreign/stream.hpp"
#include "homedoor/opennamed.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

struct pleskReadOptions {
  bool NoMail = false;  // "mail", "mailbox" and "domainmail" archives stay packed
  bool NoDB = false;    // "sqldump" and "db" archives stay packed
};

// The spool below the staging directory.
inline constexpr std::string_view kPleskSpool = "plesk-src";
// The largest manifest read.
inline constexpr int64_t kPleskManifestMax = int64_t{64} << 20;

struct pleskArchive {
  std::string Root;  // the directory enclosing every tar member, or ""
  pleskDump Dump;
  std::vector<std::string> Manifests;  // shallowest first
  std::vector<pleskDomainEntry> Domains;
  // Member path of an unpacked content archive, relative to the manifest's
  // directory -> the directory it was unpacked into (full path), and its kind.
  std::map<std::string, std::string> Spooled;
  std::map<std::string, std::string> SpooledKinds;
  int64_t LeftBehindArchives = 0;
  int64_t LeftBehindBytes = 0;
  int64_t SkippedLinks = 0;
  pleskReadOptions opts;

  // Stores a member below the spool or drops it; true for a manifest.
  base::Result<bool> routeMember(const opreg::Ctx* ctx, std::string_view path, int64_t size, ByteReader& body,
                                 Stage& stage);
  // Unpacks one content archive's tar into `target` (relative to the
  // stage); the number of regular files written.
  base::Result<int64_t> unpackContent(std::string_view kind, ByteReader& archive, std::string_view target,
                                      Stage& stage);
  // Chooses and parses the manifest and applies the backup-level refusals.
  base::Error finish(const opreg::Ctx* ctx, std::string_view label, std::vector<std::string> manifests,
                     Stage& stage);
  bool skipKind(std::string_view kind) const;
  // Where the cid's archive was unpacked, or "".
  std::string spooledFor(const pleskCid& cid) const;
};

pleskArchive newPleskArchive(bool noMail, bool noDB);

// The decompressed export tar; `label` names it in messages.
base::Result<pleskArchive> readPleskTar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view label,
                                        Stage& stage, bool noMail, bool noDB);
// The same backup unpacked into the directory `dir` the caller opened
// (homedoor OpenNamedDir), read through its descriptor alone: walked
// without following a link, each file opened where it lies and refused
// unless it belongs to dir.owner.
base::Result<pleskArchive> readPleskDir(const opreg::Ctx* ctx, const homedoor::NamedDir& dir, Stage& stage,
                                        bool noMail, bool noDB);

struct pleskKind {
  std::string kind;  // empty: no content archive
  bool incremental = false;
};
// The content kind of a member's base name ("backup_user-data_2401011200.tgz").
pleskKind pleskArchiveKind(std::string_view base);
// True for a member of a mail content archive worth staging.
bool pleskMailMember(std::string_view path);
// The enclosing directory a tar's first member implies, or "".
std::string pleskRootPrefix(std::string_view name);
// Regular files below dir and their total size; links are not followed,
// unreadable entries are passed over.
StagedCount stagedFileCount(const std::string& dir);

}  // namespace kelvra::foreign
