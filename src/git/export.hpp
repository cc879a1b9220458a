// A commit's tree written as plain files into an empty staging directory:
// git archive's tar stream read as it arrives, only files, directories and
// links that stay inside the directory admitted, at most 200,000 entries
// and 8 GiB. Every entry is created descriptor-relative beneath the
// staging directory and never through a link, so a crafted tree cannot
// write outside it. The caller removes the staging directory on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::git {

struct Exported {
  int64_t files = 0;  // regular files and links
  int64_t bytes = 0;  // the declared sizes of the regular files
};

inline constexpr int64_t kMaxReleaseEntries = 200000;
inline constexpr int64_t kMaxReleaseBytes = int64_t{8} << 30;
inline constexpr base::Duration kExportLimit{20 * 60 * base::Duration::Second};

// git archive --format=tar <commit> in dir, with env, into staging.
base::Result<Exported> exportTree(const std::string& dir, const std::vector<std::string>& env,
                                  const std::string& commit, const std::string& staging);
// The tar stream on fd into staging.
base::Result<Exported> extractGitArchive(int fd, const std::string& staging);

}  // namespace kelvra::git
