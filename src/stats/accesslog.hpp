// The per-site access logs the web servers write: where a site's log is, and
// one line of it read into its fields. The formats are the combined log
// format followed by two optional fields, the request size and the local
// address that accepted the connection (nginx and LiteSpeed write both,
// Apache only the size).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::stats {

// "<dir>/domains/<domain>.<server>.access.log" with the server word "apache",
// "litespeed" or, for any other name, "nginx".
std::string LogPath(std::string_view dir, std::string_view domain, std::string_view webserver);

// One parsed line. The views point into the line, which the caller keeps
// while it reads the entry: a log scan parses millions of lines and copies
// none of them.
struct LogEntry {
  std::string_view Client;
  int64_t Unix = 0;  // the bracketed time, seconds since the epoch
  std::string_view Request;
  int64_t Status = 0;
  int64_t Size = 0;  // "-" reads as 0
  std::string_view Referrer;
  std::string_view UserAgent;
  int64_t RequestSize = 0;
  std::string_view LocalAddr;  // empty when the field is absent or "-"
};

// False when the line lacks the client, a bracketed time that reads
// ("01/Mar/2026:12:00:00 +0000"), the quoted request, or the status and size
// after it. The referrer, user agent and the two trailing fields are optional.
bool ParseLogLine(std::string_view line, LogEntry& out);
// A temporary string would leave the entry's views dangling.
bool ParseLogLine(std::string&& line, LogEntry& out) = delete;

}  // namespace kelvra::stats
