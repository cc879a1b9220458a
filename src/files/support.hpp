// What every file mode shares: file-system errors as failures, the quota
// detail of a quota failure, media types, owner names and file counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/account.hpp"

namespace kelvra::files {

// A file-system error as a failure on the field path naming `shown`: the
// errno of err's chain (a path error's inner error) decides the code. Nil
// for nil.
base::Error fsError(const base::Error& err, std::string_view shown);
base::Error fsErrno(int e, std::string_view shown);

// An account's use and hard limits; a limit of 0 or less is none.
struct FileQuota {
  int64_t DiskUsed = 0;
  int64_t DiskLimit = 0;
  int64_t InodeUsed = 0;
  int64_t InodeLimit = 0;
};
KV_RECORD(FileQuota, KV_FIELD(DiskUsed, R"(json:"disk_used")"), KV_FIELD(DiskLimit, R"(json:"disk_limit")"),
          KV_FIELD(InodeUsed, R"(json:"inode_used")"), KV_FIELD(InodeLimit, R"(json:"inode_limit")"));

// One line of `repquota -O csv -u` for the user, when it is that user's.
std::optional<FileQuota> parseRepquotaRow(std::string_view line, std::string_view user);
// The account's use from the user quotas of "/" (none when quotas are off
// or the report has no row for it).
std::optional<FileQuota> accountQuotaUsage(const state::Account& account);
// The file system whose user quotas accountQuotaUsage reads ("/"); tests
// point it at a file system of their own.
std::string& quotaFilesystemForTesting();

// A quota_exceeded failure reworded with the account's use; anything else
// unchanged.
base::Error quotaDetail(const state::Account& account, const base::Error& err);
base::Error quotaDetailWith(const std::optional<FileQuota>& q, const base::Error& err);
// "<x> could not be written: ..." shortened to "<x> could not be written".
std::string trimQuotaSentence(std::string_view message);

// Entries under path that are not directories, links not followed.
int64_t countFilesUnder(const std::string& path);
// The regular files under the directory path and their total size, links
// not followed; what cannot be read is passed over.
struct Measure {
  int Files = 0;
  int64_t Bytes = 0;
};
Measure measureUnder(const std::string& path);
// The nine permission bits as four octal digits ("0644").
std::string modeText(mode_t mode);
// The media type a download is sent with, by the name's extension.
std::string contentTypeOf(std::string_view path);
// Owner and group names, remembered for the process; the decimal id when
// the system has none.
std::string lookupUID(uid_t uid);
std::string lookupGID(gid_t gid);

}  // namespace kelvra::files
