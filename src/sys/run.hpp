// Running outside programs (apt, systemctl, the daemons' own tools) with a
// fixed environment and a fixed way of reporting failures.
//
// RunV, RunQ and RunTimeout give the child the program's own environment with
// DEBIAN_FRONTEND=noninteractive (replacing any value it had); Output and
// RunInput pass the environment unchanged; systemctl gets systemctlEnv's
// entries besides. RunV and RunQ put
// "-o DPkg::Lock::Timeout=600" in front of the arguments of "apt" and
// "apt-get", so apt waits for the package manager's lock. Run errors carry
// the argument list, so secrets never travel as arguments: give them on
// standard input (RunInput) instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::sys {

using Args = std::vector<std::string>;

// A text together with an error (both may be set).
struct Captured {
  std::string text;
  base::Error err;
};

// Output passed through to this program's own; fails with the bare run error.
base::Error RunV(std::string_view program, const Args& args = {});
// Output and error captured together; fails with
// "<program> <args>: <run error>\n<output>".
base::Error RunQ(std::string_view program, const Args& args = {});
// Like RunQ without the apt prefix, in a process group of its own that is
// killed as a whole when `limit` passes; then fails with
// "<program> did not finish within <limit> and its process group was stopped\n<output>".
base::Error RunTimeout(base::Duration limit, std::string_view program, const Args& args = {});
// RunTimeout with `extraEnv` ("NAME=value", replacing a value the program
// has) added to the child's environment; on success its standard output
// alone, while a failure carries standard error as RunTimeout's does.
base::Result<std::string> RunTimeoutOutput(base::Duration limit, std::string_view program, const Args& args,
                                           const std::vector<std::string>& extraEnv = {});
// Standard output trimmed of white space at both ends, and the bare run error.
Captured Output(std::string_view program, const Args& args = {});
// Feeds `input` on standard input; returns standard output untrimmed, or
// "<program>: <run error>\n<standard error>".
base::Result<std::string> RunInput(std::string_view input, std::string_view program, const Args& args = {});
// Like RunInput, with standard output handed to `sink` piece by piece as it
// arrives instead of returned.
base::Error RunInputTo(std::string_view input, std::string_view program, const Args& args,
                       const std::function<void(std::string_view)>& sink);
// Writes all of the data to the descriptor, again after EINTR; the errno
// of a failed write (EPIPE once a pipe's reader has gone).
base::Error WriteAll(int fd, std::string_view data);
// Writes all of the data or fails, as WriteAll.
using Writer = std::function<base::Error(std::string_view)>;
// Like RunInput, with standard input written by `feed` on the calling
// thread, as it goes, through the writer it is given; the input ends when
// `feed` returns. Fails with the program's error when it failed (a feed
// that stopped because the program did is its consequence), else with the
// feed's.
base::Result<std::string> RunFed(std::string_view program, const Args& args,
                                 const std::function<base::Error(const Writer&)>& feed);
// apt-get -o DPkg::Lock::Timeout=600 install -y -qq <packages>, output passed through.
base::Error AptInstall(const Args& packages);

// The words apt needs to wait for its lock, for "apt" and "apt-get" only.
Args aptLockArgs(std::string_view program);
// The environment RunV, RunQ and RunTimeout give their children.
std::vector<std::string> nonInteractiveEnv();
// What systemctl's environment gets for `args`: DPKG_ROOT=/ for an enable,
// disable or reenable that reloads systemd itself (no --no-reload, no
// --root). Such a verb runs update-rc.d for a unit with an init script
// first, which reloads systemd after each of its two steps unless DPKG_ROOT
// names the root it works on; systemctl's own reload after them reads the
// same links, so the two before it served nothing. The root named is this
// one: the links are made where they were.
std::vector<std::string> systemctlEnv(const Args& args);

}  // namespace kelvra::sys
