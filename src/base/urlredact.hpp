// Logins and keys out of URLs, before a URL is kept or shown: the userinfo
// of a URL's authority is taken off when it holds a password
// (`user:password@`), and for every scheme but ftp, ftps, sftp and ssh also
// when it is a user part alone (as a token often is: `https://TOKEN@host/`);
// the value of every query parameter becomes "***", its name kept. What is
// no URL (no "scheme://") is left as it is.
//
//   https://user:pw@host/x?key=abc&v=2#f  ->  https://host/x?key=***&v=***#f
//   sftp://backup@host/srv                ->  sftp://backup@host/srv
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base {

// One URL: the whole text is the URL.
std::string RedactURL(std::string_view url);
// Every URL within a text (a log line, an error message): each runs from its
// scheme to the first blank, quote, angle bracket or control character.
std::string RedactURLs(std::string_view text);

}  // namespace kelvra::base
