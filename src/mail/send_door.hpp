// The mail door: how an account's programs that cannot run Postfix's own
// sendmail hand their mail to Postfix.
//
// Postfix's sendmail queues through postdrop, a set-group-id program that
// checks the envelope sender against the login's own addresses
// (local_login_sender_maps). Under NoNewPrivileges (every PHP pool of an
// account) a set-group-id program gains nothing, and no account may join
// postdrop's group instead: its members read and write the maildrop past
// that check. So the account pools' PHP hands its mail to
// `kelvctl sendmail` (PHP's sendmail_path), which passes its arguments and
// the message over the door's socket, /run/kelvra-sendmail.sock.
//
// kelvra-sendmail.socket accepts each connection and starts one instance of
// kelvra-sendmail@.service for it, as root, which runs `kelvctl
// sendmail-door`: the peer's uid (SO_PEERCRED, never a name it gives) must
// be a hosting account's; its arguments pass an allow list (sendmail's
// -t, -i, -f, -F and a few harmless -o words; nothing that chooses a
// configuration, a queue or a mode); its envelope sender, or by default
// <account>@<host name>, must be one of its own (localSenders, the
// account's row of local_login_sender_maps); then Postfix's sendmail,
// run as root with that sender, queues the message, which Postfix's
// pickup hands to the milter as any sendmail mail. The signer signs it only
// for a header From of that account's domains, as for sendmail.
//
// Bounds: every account may hold 4 connections at once (systemd's
// per-source limit counts the peer's uid), the door 64; a request reads
// within 60 s and carries at most the message size Postfix takes; Postfix's
// sendmail gets 60 s. The door reads her message into a file of its own
// first, so nothing of root's waits on her process while Postfix runs.
//
// Without the door's socket (a node without the mail role), the client runs
// Postfix's sendmail with the same arguments, as PHP would have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

inline constexpr std::string_view kSendDoorSocket = "/run/kelvra-sendmail.sock";
inline constexpr std::string_view kSendDoorSocketUnit = "kelvra-sendmail.socket";
inline constexpr std::string_view kSendDoorSocketUnitPath = "/etc/systemd/system/kelvra-sendmail.socket";
inline constexpr std::string_view kSendDoorServiceUnitPath = "/etc/systemd/system/kelvra-sendmail@.service";
// The most a message may hold: Postfix's message_size_limit of main.cf.
inline constexpr size_t kSendDoorMaxMessage = 52428800;

// What a sendmail command line asks for, once it passed the allow list.
struct sendRequest {
  bool senderGiven = false;
  std::string sender;     // as given, without surrounding angle brackets
  std::string fullName;   // -F
  bool fromHeaders = false;  // -t: the recipients come from the headers
  bool ignoreDots = false;   // -i, -oi: a line of one dot does not end the message
  std::vector<std::string> recipients;
};

// Reads a sendmail command line (without the program name); fails with the
// text the client prints for an option the door does not serve, a value
// that is no address, or no recipient at all.
base::Result<sendRequest> parseSendArgs(const std::vector<std::string>& args);
// The arguments Postfix's sendmail gets for the request, with `sender` as
// the envelope sender: only what the door chose.
std::vector<std::string> sendmailArgs(const sendRequest& r, const std::string& sender);

// The unit files.
std::string sendDoorSocketUnit();
std::string sendDoorServiceUnit();
// Writes the units and has the socket listening; a failure is only warned
// about (PHP's mail() then fails, and says so, while nothing else does).
void ensureSendDoor(const opreg::Ctx& ctx);

// The built-in `sendmail-door`: serves the one connection on standard input
// and output. Only root may run it.
base::Error RunSendDoor();
// The built-in `sendmail`: the client PHP runs; its exit status.
int RunSendmailClient(const std::vector<std::string>& args);

}  // namespace kelvra::mail
