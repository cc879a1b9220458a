// Cron jobs in the account's own slice.
//
// The cron daemon opens a PAM session (/etc/pam.d/cron) for every job, but
// no logind one, so without more its jobs would run in cron.service, beside
// every other account's and with no bound of hers. The node adds a block to
// that stack: for a user of uid 1000 or more, pam_exec runs `kelvctl
// pam-slice` as root when the session opens, which moves the caller of PAM
// (the job's process, which then starts the job) into the account's slice
// (sys::placeInAccountSlice). A user without a slice is left where it is,
// and the line is optional: nothing of it can refuse a job.
#pragma once

#include <array>
#include <string_view>

#include "account/isolation.hpp"
#include "base/error.hpp"

namespace kelvra::account {

inline constexpr std::string_view kCronStack = "/etc/pam.d/cron";
inline constexpr std::array<std::string_view, 2> kSliceHookLines{
    "session [default=1 success=ignore] pam_succeed_if.so quiet uid >= 1000 # kelvra-slice",
    "session optional pam_exec.so quiet /usr/bin/kelvctl pam-slice # kelvra-slice"};
inline constexpr PAMBlock kSliceHookBlock{
    "# Kelvra account slices — rendered by kelvctl: each cron job runs in its account's slice.",
    "# Kelvra account slices", kSliceHookLines, " # kelvra-slice"};

// Adds the block to the cron stack (`on`: the node has account slices) or
// takes it out; a node without cron is left alone.
base::Error reconcileCronSliceHook(bool on);

// The built-in `pam-slice`, as pam_exec runs it: for the opening of a
// session (PAM_TYPE), moves the parent process into the slice of the
// account PAM_USER names. Never fails the session; as anyone but root it
// does nothing.
base::Error RunPAMSlice();

}  // namespace kelvra::account
