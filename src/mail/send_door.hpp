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
// kelvra-sendmail.socket hands its listening socket to one service,
// kelvra-sendmail.service (`kelvctl sendmail-door`, as root), which accepts
// every connection itself: systemd's own per-connection instances have a
// trigger limit any caller can reach, and systemd 252 counts a unix socket's
// peers as one source. The door knows each peer by its uid (SO_PEERCRED,
// never a name it gives), and by the uid its account and its party (a
// reseller and her accounts are one). A uid that is no hosting account's is
// refused at once; every uid may hold 4 connections at once and the door 64,
// and a full door takes a party's slot holding more for a party holding
// less (door_slots.hpp). A connection it serves is greeted; one it does not
// is answered why and closed at once, and every refusal is logged with the
// uid and its party. Each connection is served by a process of its own:
// the arguments pass an allow list (sendmail's -t, -i, -f, -F and a few
// harmless -o words; nothing that chooses a configuration, a queue or a
// mode); the envelope sender and each recipient must be exactly one address
// as Postfix reads it (parseEnvelopeAddress), the sender one of the
// account's own (localSenders), by default <account>@<host name>; what her
// party has queued must be within its share of the spool (spool_share.hpp),
// and the spool must keep its free reserve. Then Postfix's sendmail, run as
// the account's own uid with the parsed addresses (in a group of its own
// below her slice, under her limits, and caged as her logins are where the
// node isolates accounts: the door's own service never holds a process of
// hers), queues the message:
// postdrop checks the sender against her row of local_login_sender_maps
// once more, and pickup names her uid, which cleanup marks for the milter
// (kQueuedByHeader): by it the signer and the limits know her, whatever the
// envelope says.
//
// Bounds: a request is bounded by its progress, so a slow sender gives up
// its slot: the head (the arguments) within 5 s of the greeting, then the
// message at 1 MiB a second at least after 5 s of grace, the whole within
// 60 s and with at most the message size Postfix takes; Postfix's sendmail
// gets 15 s, and whatever is left in its group then (she may trace it and
// turn it into a program of hers) is ended with it; a step that left
// something running did not queue. She may stop it too: while it runs her
// connection still holds a slot of her party's, which a full door gives to
// a party holding less, ending her sendmail (door_slots.hpp). The door
// reads her message into a file of its own on the spool's file system
// first, so nothing of root's waits on her process while Postfix runs. The
// client waits up to 10 s for a slot of her uid (her shop's ten visitors of
// the moment), then fails.
//
// Without the door's socket (a node without the mail role), the client runs
// Postfix's sendmail with the same arguments, as PHP would have; under
// NoNewPrivileges, where postdrop cannot work, it fails at once instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

inline constexpr std::string_view kSendDoorSocket = "/run/kelvra-sendmail.sock";
// Where Postfix's sendmail and postdrop ask, as the user that runs them,
// whether her party may queue mail (main.cf's authorized_submit_users): a
// socketmap whose table "share" finds her login while her party's mail in
// the queue is past its share of the spool, so the shell's and cron's
// sendmail meet the door's share and refusal.
inline constexpr std::string_view kSendDoorShareSocket = "/run/kelvra-sendmail-share.sock";
inline constexpr std::string_view kSendDoorShareTable = "socketmap:unix:/run/kelvra-sendmail-share.sock:share";
// The key of the node's store by which the rule module marks an account
// whose sendmail mail it holds back past her sending limits (followed by
// the account's name), for a minute after the last: while it is there the
// door and the share socket refuse her mail for now, so nothing of hers
// waits in the maildrop every account's mail passes.
inline constexpr std::string_view kHeldPrefix = "kelvra-held:";
// Where Postfix's submission service asks, after a login, whether the
// account of the login's domain may queue mail (a policy service of its
// recipient restrictions): the door answers Postfix's own uid only, and
// refuses a login whose party is past its share with a 452 of the door's
// text; one question per connection. What the door cannot judge (it is
// full, down or wedged) is deferred, by the door or by Postfix's default.
inline constexpr std::string_view kSendDoorPolicySocket = "/run/kelvra-sendmail-policy.sock";
inline constexpr std::string_view kSendDoorSocketUnit = "kelvra-sendmail.socket";
inline constexpr std::string_view kSendDoorSocketUnitPath = "/etc/systemd/system/kelvra-sendmail.socket";
inline constexpr std::string_view kSendDoorServiceUnitPath = "/etc/systemd/system/kelvra-sendmail.service";
// Where earlier nodes had systemd start one door per connection.
inline constexpr std::string_view kSendDoorInstanceUnitPath = "/etc/systemd/system/kelvra-sendmail@.service";
// Where the door keeps a message while it arrives: the spool's file system.
inline constexpr std::string_view kSendDoorSpool = "/var/spool/kelvra/sendmail";
// The most a message may hold: Postfix's message_size_limit of main.cf.
inline constexpr size_t kSendDoorMaxMessage = 52428800;
// The free space the spool keeps: Postfix's queue_minfree, and the door's
// own floor while it keeps a message.
inline constexpr int64_t kSpoolMinFree = 2 * int64_t(kSendDoorMaxMessage);
// The bytes of queued mail one account may hold, when the node sets none.
inline constexpr int64_t kDefaultSpoolShare = 4 * int64_t(kSendDoorMaxMessage);
// Connections the door serves at once, of one uid and of all.
inline constexpr int kSendDoorPerUID = 4;
inline constexpr int kSendDoorConnections = 64;

// What a sendmail command line asks for, once it passed the allow list.
struct sendRequest {
  bool senderGiven = false;
  std::string sender;     // parsed: "local@domain", a bare local part, or "" for the null sender
  std::string fullName;   // -F
  bool fromHeaders = false;  // -t: the recipients come from the headers
  bool ignoreDots = false;   // -i, -oi: a line of one dot does not end the message
  std::vector<std::string> recipients;  // parsed as the sender, never null
};

// One envelope address as Postfix reads it, the same for the door and for
// Postfix: "local@domain" or a bare local part, optionally in one pair of
// angle brackets, or the null sender ("" or "<>", when `nullAllowed`).
// The local part is a dot-atom without the characters Postfix rewrites
// ('%', '!'), the domain a host name. Lists, comments, quoted strings,
// routes, groups, address literals and anything else are refused: nullopt.
// The result is the address without brackets, "" for the null sender.
std::optional<std::string> parseEnvelopeAddress(std::string_view text, bool nullAllowed);

// Reads a sendmail command line (without the program name); fails with the
// text the client prints for an option the door does not serve, a value
// that is no single address, or no recipient at all.
base::Result<sendRequest> parseSendArgs(const std::vector<std::string>& args);
// The arguments Postfix's sendmail gets for the request, with `sender` as
// the envelope sender and a bare recipient at `hostname`: only what the
// door chose and parsed.
std::vector<std::string> sendmailArgs(const sendRequest& r, const std::string& sender, const std::string& hostname);

// One question of Postfix's socketmap client: "<length>:<name> <key>,".
struct shareQuery {
  std::string name, key;
};
// The longest question taken.
inline constexpr size_t kMaxShareQuery = 512;
// Reads one question out of `buf`: nullopt while it is still arriving, an
// error for bytes that are none (or more than one).
base::Result<std::optional<shareQuery>> parseShareQuery(std::string_view buf);
// A socketmap answer ("OK <text>", "NOTFOUND ", "TEMP <text>") as sent.
std::string netstring(std::string_view payload);

// One request of Postfix's policy protocol: "name=value" lines ended by an
// empty line; a later value of a name replaces an earlier one.
using policyRequest = std::map<std::string, std::string, std::less<>>;
// The longest request taken.
inline constexpr size_t kMaxPolicyRequest = 16384;
// Reads the first request out of `buf`, setting `used` to the bytes it took:
// nullopt while it is still arriving, an error for a line that is no
// "name=value" or a request past kMaxPolicyRequest.
base::Result<std::optional<policyRequest>> parsePolicyRequest(std::string_view buf, size_t& used);
// The login a request of the submission service asks about: its
// sasl_username, "" when it is no access request at the RCPT stage or names
// no login.
std::string policyLogin(const policyRequest& request);
// The answer to one request: `why` (the door's refusal, "sendmail: ..."),
// as a 452 of its text without the "sendmail: " of the command, or DUNNO
// when `why` is "".
std::string policyAnswer(std::string_view why);
// The answer to a request the door cannot judge now (it is full, or its
// records or the queue cannot be read): a 451 of `why`, so the client
// tries again later; never a pass.
std::string policyDefer(std::string_view why);

// The bytes of the queued mail a party holds (spool_share.hpp): the node's
// queue reader registers it.
using QueuedBytesFn = std::function<base::Result<int64_t>(const std::string& party)>;
QueuedBytesFn& queuedBytesOf();

// The unit files.
std::string sendDoorSocketUnit();
std::string sendDoorServiceUnit();
// Writes the units and has the socket listening; a failure is only warned
// about (PHP's mail() then fails, and says so, while nothing else does).
void ensureSendDoor(const opreg::Ctx& ctx);

// The built-in `sendmail-door`: serves the listening socket systemd hands
// it. Only root may run it.
base::Error RunSendDoor();
// The built-in `sendmail`: the client PHP runs; its exit status.
int RunSendmailClient(const std::vector<std::string>& args);

}  // namespace kelvra::mail
