/*
 * Keeps one small file per archive, named by the archive's digest and holding the account's name,
 * and answers from it whether an open file is such an archive. Recording writes the file and then
 * prunes the directory; judging hashes the descriptor and looks the digest up. The directory is
 * the only state the two sides share.
 */
#include "archive/written.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/digest.hpp"

namespace kelvra::archive {

namespace {

bool hexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Drops the oldest records while more than the bound are kept.
void pruneWritten(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  // Counts all entries, so a directory within the bound is left without a stat of each record.
  if (!entries || entries->size() <= kWrittenRecords) return;
  std::vector<std::pair<int64_t, std::string>> byAge;
  for (const base::DirEntry& e : *entries) {
    const std::string& n = e.name;
    if (!hexDigest(n)) continue;
    struct stat st{};
    if (::lstat((dir + "/" + n).c_str(), &st) == 0) byAge.emplace_back(st.st_mtim.tv_sec, n);
  }
  if (byAge.size() <= kWrittenRecords) return;
  // Ages are whole seconds; records of the same second are ordered by digest.
  std::sort(byAge.begin(), byAge.end());
  // With 1003 records, i runs over 0, 1 and 2, so the three oldest go.
  for (size_t i = 0; i + kWrittenRecords < byAge.size(); i++) ::unlink((dir + "/" + byAge[i].second).c_str());
}

}  // namespace

// A record lost to a power cut only makes its archive the account's to a
// restore: it is not synced.
base::Error recordWrittenArchive(const std::string& sha256, const std::string& account) {
  // The digest becomes a file name, so this also keeps slashes out of the path.
  if (!hexDigest(sha256)) return base::Errorf("%q is not a SHA-256 digest", sha256);
  const std::string dir = paths::At(kWrittenDir);
  if (auto w = base::WriteFileAtomic(dir + "/" + sha256, account + "\n", 0600, {.sync = false, .dir_mode = 0700}); !w)
    return w.error();
  pruneWritten(dir);
  return {};
}

std::string recordWrittenOrWhy(const std::string& sha256, const std::string& account) {
  if (base::Error err = recordWrittenArchive(sha256, account))
    return "the archive was not recorded as this node's own, so a restore from the file treats it as the account's: " +
           err.Message();
  return "";
}

bool nodeWroteArchive(int fd, const std::string& account, const std::string& shown) {
  struct stat st{};
  // Checked before the costly hash, and on the descriptor, so the file judged is the file read.
  // Mode 0620 fails, since 0620 & 022 is 020.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  auto digest = sys::fdSHA256(fd, shown);
  if (!digest) return false;
  auto holder = base::ReadFile(paths::At(kWrittenDir) + "/" + *digest);
  return holder && base::ascii::TrimSpace(*holder) == account;
}

}  // namespace kelvra::archive
