// The host's login records while the node isolates its accounts.
//
// utmp (who is logged in, from where), wtmp and its rolled copies (every
// login since the logs last rolled), btmp (failed logins), lastlog and
// faillog name whoever logs in. Debian leaves utmp, wtmp and lastlog
// readable by all. With isolation on, the node closes each file it finds to
// root and group utmp (0660, owner and group kept), and keeps them closed:
//  - a tmpfiles.d file of its own, sorting before systemd's systemd.conf and
//    var.conf, whose lines win for utmp (made afresh at every boot), wtmp
//    and lastlog;
//  - logrotate's rule for wtmp, where logrotate is installed, creating the
//    new wtmp 0660: the one `create` line is changed in place, under a
//    comment line of the node's that marks it.
// The writers keep working: sshd, login and systemd as root, utempter as
// group utmp. With isolation off, the files get Debian's modes again, the
// tmpfiles file goes and the rule is put back; a node that never closed
// them is left as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::account {

inline constexpr std::string_view kLoginRecordsTmpfiles = "/etc/tmpfiles.d/kelvra-login-records.conf";
inline constexpr std::string_view kWtmpRotation = "/etc/logrotate.d/wtmp";

// The content of kLoginRecordsTmpfiles.
std::string renderLoginRecordsTmpfiles();

// The wtmp rule with Debian's `create 0664 root utmp` line turned into the
// node's marked `create 0660 root utmp`, and back. A rule without the line
// (or, closing, already marked) comes back unchanged.
std::string wtmpRotationClosed(std::string_view text);
std::string wtmpRotationOpened(std::string_view text);

// Closes the records and writes the tmpfiles file and the wtmp rule.
base::Error closeLoginRecords();
// Undoes closeLoginRecords where the node's tmpfiles file or marked rule is
// there; the tmpfiles file goes last, so an interrupted run is finished by
// the next.
base::Error openLoginRecords();

}  // namespace kelvra::account
