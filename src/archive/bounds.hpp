// How much root reads whole of what an archive, an import or an account's
// restore put in its hands: a member or a file beyond its bound is refused
// with a word, never read to its end (a sparse member of gigabytes costs the
// archive nothing, and root's memory and disk everything).
#pragma once

#include <cstdint>

namespace kelvra::archive {

// A certificate, its chain or its key: a few kilobytes each.
inline constexpr int64_t kCertFileCap = int64_t{256} << 10;

// Every certificate file one restore brings back, all its websites
// together: a few kilobytes a website, for thousands of them.
inline constexpr int64_t kCertRestoreCap = int64_t{16} << 20;

// An account's crontab: lines of commands.
inline constexpr int64_t kCrontabCap = int64_t{256} << 10;

}  // namespace kelvra::archive
