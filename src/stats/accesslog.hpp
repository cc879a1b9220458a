// The per-site access logs the web servers write: where a site's log is, and
// one line of it read into its fields. The format is the combined log format
// followed by two optional fields, the request size and the local address
// that accepted the connection (nginx and LiteSpeed write both, Apache only
// the size; older lines carry neither).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kelvra::stats {

// "<dir>/domains/<domain>.<server>.access.log" with the server word "apache"
// or "litespeed" for exactly those names and "nginx" for any other.
std::string LogPath(std::string_view dir, std::string_view domain, std::string_view webserver);

// One parsed line. The views point into the line, which the caller keeps
// while it reads the record: a log scan parses millions of lines and copies
// none of them.
struct AccessLine {
  std::string_view Client;
  int64_t Unix = 0;  // the request time, seconds since the epoch
  std::string_view Method;  // empty when the request has fewer than two words
  std::string_view Path;    // the target; the whole request when it has fewer than two words
  int64_t Status = 0;       // 0 when not a number
  int64_t Bytes = 0;        // 0 for "-" or when not a number
  std::string_view Referrer;
  std::string_view Agent;
  int64_t RequestSize = -1;     // -1 when the line carries no number there
  std::string_view ServerAddr;  // empty when absent or "-"

  // The request time in UTC.
  base::Time Time() const { return base::Time::Unix(Unix); }
};

// False when the line lacks the client, a bracketed time that reads
// ("01/Mar/2026:12:00:00 +0000"), the quoted request, or the status and
// bytes after it. The referrer, user agent and the two trailing fields are
// optional.
bool ParseLogLine(std::string_view line, AccessLine& out);
// A temporary string would leave the record's views dangling.
bool ParseLogLine(std::string&& line, AccessLine& out) = delete;

// The text between the first double quote and the next one, and what
// follows the closing one. No escapes: the next quote closes the field.
bool quoted(std::string_view s, std::string_view& inner, std::string_view& rest);

// Automated clients: an empty agent, "-", or one holding a known marker
// (letter case ignored).
bool IsBot(std::string_view agent);

// A page request: not HEAD or OPTIONS, status below 400, and a target whose
// last segment has no extension or one that is not an asset's.
bool IsPageview(const AccessLine& l);

}  // namespace kelvra::stats
