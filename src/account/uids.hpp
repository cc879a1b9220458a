// The uids the node has given accounts: none is ever given twice.
//
// A uid a departed account had may still own files where the removal could
// not look (a chain deeper than its search goes, a directory only an access
// list opens), a set-uid copy among them; the next account on that uid
// would own them, and whoever runs the copy would act as her. So the node
// keeps, in /var/lib/kelvra/uids, one line "<uid> <user name>" for every uid
// it has given an account, and every new account, added or restored, gets a
// uid above the highest of them (and above every user /etc/passwd lists in
// the range for accounts), within that range; the range spent, no account is
// made. Only the node's own archive of an account brings that account's uid
// back: the uid it was given, which nobody has had since.
//
// The file outlives removals, restores (keepGivenUIDs) and the package (a purge leaves
// /var/lib/kelvra). Where it is missing it is made from /etc/passwd: every
// user within the range (the accounts among them; their records hold no
// uid). Callers hold the node write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "account/passwd.hpp"
#include "base/error.hpp"

namespace kelvra::account {

inline constexpr const char* kGivenUIDsFile = "/var/lib/kelvra/uids";

struct GivenUIDs {
  std::map<int64_t, std::string> byUID;  // uid -> the user name it was given to
  // The highest uid given; 0 when none.
  int64_t High() const { return byUID.empty() ? 0 : byUID.rbegin()->first; }
  bool GivenTo(int64_t uid, std::string_view user) const {
    auto it = byUID.find(uid);
    return it != byUID.end() && it->second == user;
  }
};

// The file's lines; a line that is not "<uid> <name>" is passed over.
GivenUIDs parseGivenUIDs(std::string_view text);
std::string formatGivenUIDs(const GivenUIDs& given);
// What a missing file starts from: the users of passwd text within `range`.
GivenUIDs seedGivenUIDs(std::string_view passwd, const UIDRange& range);

// The uids given so far: the file, or, where it is missing, its seed from
// /etc/passwd, written. An unreadable file (or passwd, for the seed) is an
// error: without the mark no uid can be chosen.
base::Result<GivenUIDs> loadGivenUIDs(const UIDRange& range);

// The file's count as it stands, nothing made: empty when there is no file.
base::Result<GivenUIDs> currentGivenUIDs();

// The uid a new account gets: the lowest above the mark and above every
// uid of `passwd` within `range` for which `unfit` says no (a user the
// system knows by other means, a uid still holding files). "limit_reached"
// when the range is spent: it never wraps around.
base::Result<int64_t> nextUID(const GivenUIDs& given, std::string_view passwd, const UIDRange& range,
                              const std::function<bool(int64_t)>& unfit);

// Adds `uid` given to `user` and writes the file, before the user is made,
// so that a uid once handed to useradd is never handed out again.
base::Error recordGivenUID(GivenUIDs& given, int64_t uid, const std::string& user);

// After a restore that may have written the file back (the node snapshot
// holds /var/lib/kelvra, and with it an older count): the file again holds
// every uid of `before` (currentGivenUIDs before the restore) beside what
// the restore left there, each uid with the name `before` gave it, so the
// count only grows and a uid the node gave since that snapshot is never
// given again. A file the restore left unreadable is written from `before`.
base::Error keepGivenUIDs(const GivenUIDs& before);

}  // namespace kelvra::account
