// Work on an account's sites that runs beside the node write lock and holds
// a lock of its own for its whole run: an application's install, update or
// restore, under its installation's lock (it runs the application's own
// tools, as the account, so it never holds the node).
//
// The operations under the node write lock that change a site beneath such
// work (its removal, its PHP version, its document root, the account's
// suspension) never wait for it: they ask once and refuse while it runs.
// The work takes a turn under the node write lock after its own lock and
// before it changes anything, so a change that held the node is over (and
// the site read again) when it begins, and one that comes later refuses.
//
// The subsystem that keeps such work fills the slot from its register.cpp
// at start-up; it is only read afterwards and takes no lock.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::account {

// conflict while such work runs on the site `domain` of the account (on any
// site of hers when domain is empty), `doing` saying what refuses ("remove
// the domain"); nil when none runs.
using SiteWorkFn = base::Error (*)(std::string_view account, std::string_view domain, std::string_view doing);
SiteWorkFn& siteWorkCheck();

// The slot's answer; nil while it is empty.
base::Error refuseWhileSiteWork(std::string_view account, std::string_view domain, std::string_view doing);

}  // namespace kelvra::account
