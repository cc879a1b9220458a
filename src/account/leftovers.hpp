// What a unix user may still own on the node once its home is gone.
//
// Besides its home, an account can write only to the places every user can:
// the temporary directories, the mail spool, cron's spool and PHP's session
// directory. A file left there keeps the account's uid, and a uid handed to
// the next account would give it those files (and with them a departed
// customer's secrets), so removal clears them and account creation never
// takes a uid that still owns one. Each place is walked through the door
// (homedoor::WalkAt): nothing is followed, and depth costs no descriptor per
// level.
//
// Nothing here keeps state; the callers hold the node write lock.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::account {

// The places any user can write to, as the node has them (paths::At).
std::vector<std::string> sharedPlaces();

// Removes every entry of `uid` in the shared places, a directory with all
// below it. What could not be removed (at most ten, "<path>: <reason>") is
// returned; an empty list when nothing of the uid is left there.
std::vector<std::string> removeFilesOf(uid_t uid);

// The uids that own something in the shared places or a home directory
// itself (/home/<name>), each with the first such path found.
std::map<uid_t, std::string> uidsHoldingFiles();

}  // namespace kelvra::account
