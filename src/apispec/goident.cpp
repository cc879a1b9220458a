/*
 * Builds Go identifiers by cutting text at separators and joining the words, each capitalised or
 * replaced from a sorted table of initialisms. goIdent finds the word bounds and hands each
 * non-empty word to append, which does the lookup.
 */
#include "apispec/goident.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace kelvra::apispec {

namespace {

// Sorted by word for the binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kWords = {{
    {"acme", "ACME"}, {"api", "API"},   {"ca", "CA"},     {"cli", "CLI"},   {"cn", "CN"},     {"cpu", "CPU"},
    {"db", "DB"},     {"dkim", "DKIM"}, {"dmarc", "DMARC"}, {"dns", "DNS"}, {"dnssec", "DNSSEC"}, {"ftp", "FTP"},
    {"gb", "GB"},     {"html", "HTML"}, {"http", "HTTP"}, {"id", "ID"},     {"ip", "IP"},     {"ips", "IPs"},
    {"json", "JSON"}, {"kb", "KB"},     {"mb", "MB"},     {"mx", "MX"},     {"os", "OS"},     {"php", "PHP"},
    {"ptr", "PTR"},   {"sftp", "SFTP"}, {"smtp", "SMTP"}, {"soa", "SOA"},   {"spf", "SPF"},   {"ssh", "SSH"},
    {"ssl", "SSL"},   {"tb", "TB"},     {"tls", "TLS"},   {"ttl", "TTL"},   {"ui", "UI"},     {"uri", "URI"},
    {"url", "URL"},   {"uuid", "UUID"}, {"vhost", "VHost"}, {"xml", "XML"},
}};

// append searches by halving, so a misplaced word could be missed; this stops the build instead.
static_assert(std::is_sorted(kWords.begin(), kWords.end()));

bool separator(char c) { return c == '.' || c == '_' || c == '-' || c == '/' || c == ' '; }

// Needs a non-empty word, since it reads word[0].
void append(std::string& out, std::string_view word) {
  const std::string low = base::ascii::ToLower(word);
  auto it = std::lower_bound(kWords.begin(), kWords.end(), low,
                             [](const auto& entry, const std::string& w) { return entry.first < w; });
  // lower_bound may land on a neighbour: "app" lands on "ca", hence the equality test.
  if (it != kWords.end() && it->first == low) {
    out += it->second;
    return;
  }
  // Only the first letter changes: "maxSize" gives "MaxSize".
  out += word[0] >= 'a' && word[0] <= 'z' ? char(word[0] - 'a' + 'A') : word[0];
  out += word.substr(1);
}

}  // namespace

std::string goIdent(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Runs one step past the end so that the last word is flushed too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !separator(text[i])) continue;
    if (i > start) append(out, text.substr(start, i - start));
    start = i + 1;
  }
  return out.empty() ? "X" : out;
}

}  // namespace kelvra::apispec
