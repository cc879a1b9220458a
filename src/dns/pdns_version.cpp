/*
 * Turns the banner of pdns_server into a PDNSVersion, which then picks between the two-word and
 * the hyphenated pdnsutil subcommands. probePDNSVersion runs the binary and hands its text to
 * parsePDNSVersion; the list builders only return argument vectors and run nothing.
 */
#include "dns/pdns_version.hpp"

#include <re2/re2.h>

#include "base/fmt.hpp"
#include "sys/process.hpp"

namespace kelvra::dns {

std::vector<std::string> PDNSVersion::ListAutoprimaries() const {
  if (Modern()) return {"autoprimary", "list"};
  return {"list-autoprimaries"};
}

std::vector<std::string> PDNSVersion::AddAutoprimary(std::string_view ip, std::string_view nameserver,
                                                     std::string_view account) const {
  std::vector<std::string> out;
  if (Modern())
    out = {"autoprimary", "add"};
  else
    out = {"add-autoprimary"};
  out.emplace_back(ip);
  out.emplace_back(nameserver);
  // An empty account is left out, so the tool does not receive an empty argument.
  if (!account.empty()) out.emplace_back(account);
  return out;
}

std::vector<std::string> PDNSVersion::SetCatalog(std::string_view zone, std::string_view catalog) const {
  std::vector<std::string> out;
  if (Modern())
    out = {"catalog", "set"};
  else
    out = {"set-catalog"};
  out.emplace_back(zone);
  out.emplace_back(catalog);
  return out;
}

PDNSVersion parsePDNSVersion(std::string_view text) {
  static const RE2 re(R"(Server\s+(\d+)\.(\d+)(?:\.(\d+))?)");
  PDNSVersion v;
  // Captured as text because the third group is optional and RE2 cannot parse an empty match as an
  // int; "Server 4.7" leaves Patch at 0.
  std::string patch;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &v.Major, &v.Minor, &patch)) return {};
  if (!patch.empty()) v.Patch = std::stoi(patch);
  return v;
}

base::Result<PDNSVersion> probePDNSVersion() {
  sys::Command cmd;
  cmd.program = "pdns_server";
  cmd.args = {"--version"};
  cmd.out = sys::Stream::Capture;
  // Merged, so the banner is found whichever stream carries it.
  cmd.err = sys::Stream::Merge;
  sys::Completed c = sys::Execute(cmd);
  PDNSVersion v = parsePDNSVersion(c.out);
  // The server ends --version with a non-zero status on some releases; the
  // text is what counts.
  if (v.Major == 0) {
    // A run error matters only when no version was parsed, and is then reported ahead of the
    // unmatched text.
    if (c.err) return base::Fail(base::Errorf("pdns_server --version: %w", c.err));
    return base::Fail(base::Errorf("pdns_server --version: no version in %q", c.out));
  }
  return v;
}

}  // namespace kelvra::dns
