// The layout of an account's home as the node keeps it.
//
// /home/<user> belongs to the account and to the web server's group, mode
// 0710: the account may do anything there, the web server (nginx and Apache
// as www-data, LiteSpeed as nogroup) may only pass through to the sites and
// password files inside, and every other account stops at the door, whatever
// isolation mode the node runs. PHP, cron, FTP, mail and SSH sessions run as
// the account itself, so the owner's bits serve them. Below the home,
// "domains" (0755), "tmp" (0700) and "logs" (0755) belong to the account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"

namespace kelvra::account {

inline constexpr uint32_t kHomeMode = 0710;

// The group of every home, and of the protected folders' password files:
// "nogroup" under litespeed, else "www-data".
std::string_view webServerGroupFor(std::string_view webserver);

// Gives /home/<user> the web server's group (the account's own group when
// that group does not exist) and mode 0710, through a descriptor opened
// without following a link. A home that is not a directory of the account's
// own uid is an error and stays untouched.
base::Error secureHome(const std::string& user, const sys::UnixIDs& ids, std::string_view webserver);

// secureHome for every account whose unix user owns its home directory;
// one that cannot be secured is a warning on ctx and the others go on.
void reconcileHomes(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts);

}  // namespace kelvra::account
