/*
 * Turns the node record into the CA profiles that orders use, and judges failures and directory
 * URLs. primaryProfile picks one profile, handing over to internalProfile when the record selects
 * it, and fallbackProfile gives a second one or none. retryableAtAnotherCA looks through an
 * error's layers and leaves to transportFailure whatever carries no rate limit or ACME problem.
 * The record is read and not changed; the state shared between calls is the pair of strings that
 * setFallbackCAForTesting replaces.
 */
#include "ssl/ca.hpp"

#include <cerrno>
#include <memory>

#include "base/joined.hpp"
#include "acme/problem.hpp"
#include "base/ascii.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "http/curl_lib.hpp"
#include "opreg/failure.hpp"
#include "update/repo.hpp"

namespace kelvra::ssl {

namespace {

std::string AccountRoot() { return paths::Etc() + "/ssl/account"; }

std::string gFallbackDir, gFallbackCredentials;

}  // namespace

// Tries the trimmed setting, then the derived directory, then the placeholder, so DirURL is never
// empty. A setting of blanks alone counts as unset.
acmeProfile internalProfile(const state::NodeState& node) {
  std::string dir(base::ascii::TrimSpace(node.ACME.InternalDirectory));
  if (dir.empty()) dir = defaultInternalDirectory(node);
  if (dir.empty()) dir = kTestCAPlaceholder;
  return {.ID = "internal", .Label = "Kelvra internal test CA", .DirURL = dir,
          .AccountDir = AccountRoot() + "/internal", .Internal = true};
}

std::string defaultInternalDirectory(const state::NodeState& node) {
  auto url = update::repoURL(node);
  if (!url) return {};
  std::string host = update::repoHost(*url);
  size_t dot = host.find('.');
  if (dot == std::string::npos || dot + 1 >= host.size()) return {};
  return "https://" + std::string(kTestCAHostLabel) + "." + host.substr(dot + 1) + "/dir";
}

acmeProfile primaryProfile(const state::NodeState& node, bool staging) {
  if (staging)
    return {.ID = "letsencrypt-staging", .Label = "Let's Encrypt staging",
            .DirURL = std::string(kLetsEncryptStagingDirectory), .AccountDir = AccountRoot() + "/staging"};
  if (node.ACME.Profile == "internal") return internalProfile(node);
  std::string dir(base::ascii::TrimSpace(node.ACME.Directory));
  if (dir.empty()) dir = kLetsEncryptDirectory;
  // This account sits in the root itself, while the other profiles use subdirectories of it. The
  // path does not depend on the directory URL, so after a change of acme.Directory the account of
  // the earlier directory is still the one found here.
  return {.ID = "letsencrypt", .Label = "Let's Encrypt", .DirURL = dir, .AccountDir = AccountRoot()};
}

std::optional<acmeProfile> fallbackProfile(const state::NodeState& node, bool staging) {
  // Only the exact text "off" disables the fallback; an empty setting leaves it on.
  if (staging || node.ACME.Fallback == "off" || node.ACME.Profile == "internal") return std::nullopt;
  return acmeProfile{.ID = "zerossl", .Label = "ZeroSSL",
                     .DirURL = gFallbackDir.empty() ? std::string(kZeroSSLDirectory) : gFallbackDir,
                     .AccountDir = AccountRoot() + "/zerossl", .ZeroSSL = true, .Fallback = true};
}

void setFallbackCAForTesting(std::string dirURL, std::string credentialsURL) {
  gFallbackDir = std::move(dirURL);
  gFallbackCredentials = std::move(credentialsURL);
}

std::string fallbackCredentialsForTesting() { return gFallbackCredentials; }

// Judges the record as it stands, so a caller that changes the profile must store it in the record
// before calling this.
base::Error validateACMEPolicy(const state::NodeState& node) {
  if (node.ACME.Profile != "internal" || node.TestFleet) return nullptr;
  return opreg::Fail("test_fleet_required", "profile",
                     "this node orders from the internal ACME test CA, and it is not marked as part of the\n"
                     "test fleet. Those certificates are trusted nowhere else, so the marking is not a\n"
                     "formality: mark the machine with `kelvctl ssl testca fleet on`, or put it back on\n"
                     "Let's Encrypt with `kelvctl ssl ca set --profile letsencrypt`");
}

bool retryableAtAnotherCA(const base::Error& err) {
  if (!err) return false;
  // A joined error found at any depth settles the answer before the type checks below. Two rate
  // limits give true, but a rate limit joined with a 403 problem of another type gives false, and
  // an empty join gives false.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* joined = dynamic_cast<const base::JoinedError*>(e.get())) {
      if (joined->Errors().empty()) return false;
      for (const base::Error& held : joined->Errors())
        if (!retryableAtAnotherCA(held)) return false;
      return true;
    }
  }
  if (base::As<acme::RateLimitedError>(err)) return true;
  const auto* problem = base::As<acme::ProblemError>(err);
  // Without an ACME problem there is no verdict of the CA to read, so reachability decides. With
  // one, type or status is enough: a 503 of whatever type gives true, a 400 of an unlisted type
  // gives false.
  if (!problem) return transportFailure(err);
  return problem->Type == acme::kErrRateLimited || problem->Type == acme::kErrServerInternal ||
         problem->Status >= 500 || problem->Status == 429;
}

bool transportFailure(const base::Error& err) {
  if (!err) return false;
  if (base::AsAny<acme::TransportError>(err)) return true;
  switch (base::ErrnoOf(err)) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      break;
  }
  // The last resort, for errors with neither a transport type nor a listed errno. The match is
  // case-sensitive and may fall anywhere in the message, so rewording such an error elsewhere can
  // change the answer.
  std::string text = err.Message();
  for (std::string_view needle : {"unable to fetch the directory", "unsupported protocol scheme", "no such host",
                                  "connection refused", "context deadline exceeded", "i/o timeout", "EOF"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

bool isACMEDirectoryURL(std::string_view text) {
  // The length is given by hand and must equal the number of characters in the set: four kinds of
  // white space and fourteen others. Adding a character without raising it would leave the last
  // one unchecked.
  if (text.find_first_of(std::string_view(" \t\r\n'\"`$;|&<>\\(){}", 18)) != std::string_view::npos) return false;
  // libcurl reads "https:///x" as the host "x"; an empty authority is no host.
  if (size_t sep = text.find("://"); sep != std::string_view::npos && text.substr(sep + 3).starts_with('/'))
    return false;
  auto lib = http::Curl();
  if (!lib) return false;  // without libcurl no address can be checked, nor fetched
  const http::CurlLib& curl = **lib;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl.url(), curl.url_cleanup);
  if (!u) return false;
  std::string s(text);
  if (curl.url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    // libcurl allocates the returned string, so it is copied and then released with libcurl's own
    // free. A part the URL lacks comes back as an error code and becomes nullopt, which is how a
    // URL without user information passes.
    char* out = nullptr;
    if (curl.url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string v(out);
    curl.free(out);
    return v;
  };
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return false;
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme) return false;
  std::string lower = base::ascii::ToLower(*scheme);
  return lower == "https" || lower == "http";
}

// Only the text gains the label. Unwrap hands out the cause, so a joined error inside still
// reaches the loop in retryableAtAnotherCA.
std::string caFailure::Message() const { return Profile.Label + ": " + Cause.Message(); }

}  // namespace kelvra::ssl
