// One-time sign-on tickets into the web applications: the ticket text, the
// ticket files the PHP endpoints claim, the sign-on audit log both sides
// append to, and the PHP literal every rendered PHP file of the web
// applications uses.
//
// A ticket is "<id>.<secret>": 32 hex digits of 16 random bytes (the file
// name, no secret) and 48 hex digits of 24 more. Only the verifier, the
// SHA-256 hex of the secret's 48 characters as text, is stored, in
// <dir>/<id>.json (0600, kelvra-webapps) with an expiry 90 seconds out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::webapps {

inline constexpr std::string_view kWebmailTickets = "/var/lib/kelvra/webapps/tickets/webmail";
inline constexpr std::string_view kPMATickets = "/var/lib/kelvra/webapps/tickets/phpmyadmin";
inline constexpr std::string_view kRoundcubeHandoffs = "/var/lib/kelvra/webapps/tickets/roundcube";
inline constexpr std::string_view kSSOAuditLog = "/var/log/kelvra/webapps/sso-audit.log";
inline constexpr int64_t kTicketSeconds = 90;

struct NewTicket {
  std::string Text;  // id "." secret
  std::string ID;
  std::string Verifier;
};
// Reads the random source twice (16 bytes for the id, then 24 for the
// secret); its error when a read fails.
base::Result<NewTicket> newTicket();

// The SHA-256 hex of the secret's characters.
std::string ticketVerifier(std::string_view secret);

// Adds `expires` (now + 90 s), `verifier` and, when the trimmed address is
// not empty, `ip` to the caller's fields and writes <dir>/<id>.json (mode
// 0600, directory made 0700 when missing) through the directory's
// descriptor: made under a fresh name, handed to kelvra-webapps on its own
// descriptor and then renamed into place, so nothing the user put at the
// name is followed. Then prunes the directory. The caller has passed the
// address through validClientIP. `now` is Unix seconds (0: the clock).
base::Error writeTicket(const std::string& dir, const NewTicket& ticket, const std::map<std::string, std::string>& fields,
                        std::string_view clientIP, int64_t now = 0);

// Removes every entry of dir modified more than 15 minutes ago (claim copies
// and spent files included), by the directory's descriptor (a link to it is
// not followed); errors are ignored.
void pruneTickets(const std::string& dir);

// The canonical text of an address (an IPv4-mapped IPv6 address as IPv4), or
// "" when the trimmed text is empty or no address.
std::string validClientIP(std::string_view text);

// Appends one JSON line with `at` (UTC, RFC 3339) to the audit log in one
// write, through its directory's descriptor; the file is handed to
// kelvra-webapps on its descriptor when this call made it, and a link or
// anything but the user's (or root's) regular file at its name gets no
// line. Never fails: a sign-on does not stop for its audit line.
void ssoAudit(std::map<std::string, std::string> fields);

// The PHP single-quoted literal of a text: backslashes doubled, single
// quotes escaped, nothing else changed.
std::string phpQuote(std::string_view text);

// What every issuing operation returns.
struct SignonTicket {
  std::string URL;
  std::string Ticket;
  std::string Field = "ticket";
  std::string ExpiresAt;
  std::string Subject;

  std::string Text() const;
};
KV_RECORD(SignonTicket, KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Ticket, R"(json:"ticket")"),
          KV_FIELD(Field, R"(json:"field")"), KV_FIELD(ExpiresAt, R"(json:"expires_at")"),
          KV_FIELD(Subject, R"(json:"subject")"));

}  // namespace kelvra::webapps
