// What differs between nginx releases, probed from the installed one.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::web {

// The release of the installed nginx ("1.22.1", from "nginx -v"); empty
// when nginx cannot be asked.
std::string nginxVersion();
// The release from "nginx version: nginx/1.22.1" (or "" when absent).
std::string parseNginxVersion(std::string_view out);
// Whether a release takes HTTP/2 as its own directive ("http2 on;", from
// 1.25.1) rather than as the "http2" flag of a listen line. An unknown
// release is taken to be a new one.
bool http2Directive(std::string_view version);

// The server_names_hash_bucket_size that holds a server name of `longest`
// octets: nginx keeps each name in a bucket with a pointer before it and
// one after the bucket's last entry, rounds the bucket up to its cache
// line, and refuses to start when a name does not fit. Never below 128,
// the size a node had before.
size_t serverNamesBucketSize(size_t longest);

}  // namespace kelvra::web
