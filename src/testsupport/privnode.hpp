// Test-only: a private node for tests that run as root and change real
// system paths. The process enters a mount namespace of its own: overlays
// over /etc, /var, /usr and /run (so useradd, usermod and userdel change
// copies of the user database, the login shell's link lands in a copy of
// /usr, and the mount points made below never appear on the machine), laid
// as deep as the kernel stacks overlays, so a test lays none of its own over
// them (it would fail on a machine whose root is an overlay), and
// tmpfs over /home, /etc/kelvra, /var/lib/kelvra, /run/kelvra,
// /var/log/journal and whatever else the caller names. systemd's unit search
// path is the node's own: of the machine's unit files only the targets and
// slices are in it, none of the services its packages installed. The
// checkout and its build tree are bound back at their own paths over all of
// it, wherever they lie. Nothing else the tests do there reaches the
// machine's own files. The paths module is rooted at "/".
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "testsupport/child.hpp"

namespace kelvra::testing {

// Enters the private node once per process; later calls answer as the
// first did. On failure `reason` says why (not root, a mount refused). The
// users useradd makes there get uids from a range no other process's node
// holds at the same time (/proc, and with it userdel's check, is shared).
bool EnterPrivateNode(const std::vector<std::string>& extraTmpfs, std::string& reason);

// Runs `body` in a forked child (RunInChild) that enters a node of its own,
// so each call meets the machine's files afresh, whatever an earlier call or
// this process's own node changed. When the child cannot enter its node,
// status 99 and the reason.
ChildResult RunInOwnNode(const std::vector<std::string>& extraTmpfs, const std::function<std::string()>& body);

// Runs `body` in a forked child (RunInChild) outside this process's node,
// where the process entered one: in the mount namespace the machine's files
// are in, as the process found it.
ChildResult RunOutsideNode(const std::function<std::string()>& body);

// A system user a test adds to the private node, by name and a fixed uid
// (0: one more name of root).
struct NodeUser {
  const char* name;
  int uid;
};

inline std::string homeOf(const NodeUser& u) { return std::string("/home/") + u.name; }

// Adds the users to the node's /etc/passwd (shell /bin/sh), /etc/group (a
// group of its own, none for uid 0) and /etc/shadow (no password), left
// 0644, 0644 and 0640, each with its own home /home/<name>, mode 0700.
void AddNodeUsers(std::initializer_list<NodeUser> users);

}  // namespace kelvra::testing
