/*
 * Asks the node's own web server for the home page of each imported site and judges the answer
 * against the files on disk. verifySites picks the domains and the scheme, then hands each one to
 * verifySiteAt, which turns one fetch into an OK, WARN or FAIL row. fetchPinned brings the page
 * and follows redirects by hand; siteIndex, readInside and htmlTitle supply the imported side of
 * the comparison. The path helpers resolve links first, so that their prefix tests compare real
 * locations.
 */
#include "imports/site.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "foreign/certs.hpp"
#include "homedoor/door.hpp"
#include "http/client.hpp"
#include "http/curl_lib.hpp"
#include "state/domain.hpp"
#include "archive/bounds.hpp"
#include "archive/tar.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// Each request gets the whole 4,194,304 bytes; the hops of a redirect chain do not share them.
constexpr size_t kBodyMax = size_t{4} << 20;

// Every component has to exist, so a missing path gives nullopt. The result holds no links or
// "..", which the prefix tests of servedRoot and readInside rely on.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string siteName(std::string_view host) {
  std::string h = base::ascii::ToLower(host);
  if (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

// A redirect's target resolved against the URL asked: its full text, host,
// scheme and port; empty when curl cannot make sense of it.
struct target {
  std::string url, host, scheme, port;
};
target resolve(std::string_view base, std::string_view location) {
  auto lib = http::Curl();
  if (!lib) return {};
  const http::CurlLib& c = **lib;
  CURLU* u = c.url();
  if (!u) return {};
  target t;
  // curl allocates the text, so it goes back through curl's own free. A part that cannot be read
  // comes out as "".
  const auto part = [&](CURLUPart p, unsigned flags) {
    char* s = nullptr;
    std::string out;
    if (c.url_get(u, p, &s, flags) == CURLUE_OK && s) out = s;
    if (s) c.free(s);
    return out;
  };
  if (c.url_set(u, CURLUPART_URL, std::string(base).c_str(), 0) == CURLUE_OK &&
      c.url_set(u, CURLUPART_URL, std::string(location).c_str(), 0) == CURLUE_OK) {
    t.url = part(CURLUPART_URL, 0);
    t.host = part(CURLUPART_HOST, 0);
    t.scheme = part(CURLUPART_SCHEME, 0);
    // The flag fills in the scheme's port when the URL names none, so fetchPinned can compare it
    // with "80" and "443".
    t.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  c.url_cleanup(u);
  return t;
}

std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      space = true;
      continue;
    }
    // A run is written only once a further character follows it, so leading and trailing white
    // space vanish: " Hello\t World " becomes "Hello World".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

}  // namespace

std::vector<ImportCheck> verifySites(const state::NodeState& node, const archive::AccountMeta& meta) {
  std::string address = node.DefaultIP(false);
  if (address.empty()) address = node.IPv4;
  if (address.empty()) address = "127.0.0.1";
  std::vector<ImportCheck> rows;
  for (const auto& d : meta.Domains) {
    auto dom = state::LoadDomain(d.Name);
    if (!dom) continue;
    const std::string root = servedRoot(meta.Account.Username, d.Name);
    auto held = archive::countTree(root);
    if (!held || held->Files == 0) continue;
    const bool tls = dom->SSL && certStillValid(d.Name);
    ImportCheck row = verifySiteAt(d.Name, address, tls ? 443 : 80, tls, root);
    // Added after the verdict, so the note appears on failures as well as on successes.
    if (dom->SSL && !tls) row.Detail += " (asked over HTTP: the certificate is not valid now)";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string servedRoot(std::string_view account, std::string_view domain) {
  const std::string home = account::homeOf(account);
  const std::string path = home + "/domains/" + std::string(domain) + "/public_html";
  auto rp = realPath(path), rh = realPath(home);
  // The slash on both sides keeps "/home/bobby/x" from passing as part of "/home/bob". A path that
  // does not exist yet is returned unresolved.
  if (rp && rh && (*rp + "/").starts_with(*rh + "/")) return *rp;
  return path;
}

bool certStillValid(std::string_view domain) {
  auto pem = homedoor::ReadIn(paths::At("/etc/kelvra/ssl/" + std::string(domain)), "fullchain.pem",
                              archive::kCertFileCap);
  if (!pem) return false;
  auto cert = foreign::parsePEMCert(*pem);
  if (!cert) return false;
  const int64_t now = base::Time::Now().Unix();
  return now > cert->NotBefore() && now < cert->NotAfter();
}

pinnedAnswer fetchPinned(std::string_view domain, std::string_view address, int port, bool tls) {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole chain: each hop gets only what is left of the 30 seconds, and at
  // least 1 ms, as the difference may be zero or negative by then.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const std::string scheme = tls ? "https" : "http";
  std::string url = scheme + "://" + std::string(domain) + "/";
  std::string reqPort = tls ? "443" : "80";
  pinnedAnswer out;
  for (int requests = 1;; ++requests) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The given port stands in only for the standard port of the scheme first asked: 80 without
    // tls, 443 with it. For a redirect to port 8080, connect_port is 0.
    http::Outgoing o{.url = url,
                     .timeout = std::max(left, std::chrono::milliseconds(1)),
                     .no_proxy = true,
                     .fresh_connect = true,
                     .tls12_floor = true,
                     .connect_address = std::string(address),
                     .connect_port = (reqPort == "443") == tls && (reqPort == "443" || reqPort == "80") ? port : 0,
                     .connect_timeout = std::chrono::seconds(10),
                     .max_body = kBodyMax};
    auto a = http::Call(o);
    if (!a) {
      // After a failed later hop, Status and Body still hold the previous redirect's answer, so
      // callers must look at Err first.
      out.Err = a.error();
      return out;
    }
    out.Status = a->status;
    out.Body = std::move(a->body);
    if (out.Status < 300 || out.Status > 399) return out;
    const std::string loc = a->Header("location");
    if (!loc.empty() && requests < 5) {
      const target t = resolve(url, loc);
      // With tls a redirect down to http is followed; without it, one up to https is not.
      if (!t.url.empty() && siteName(t.host) == siteName(domain) && !(t.scheme == "https" && !tls) &&
          (t.scheme == "http" || t.scheme == "https")) {
        // Stays set when the next answer is final, which is how verifySiteAt can report "via".
        out.Location = t.url;
        url = t.url;
        reqPort = t.port;
        continue;
      }
    }
    // A redirect not followed is reported as the header gave it, possibly relative.
    out.Location = loc;
    return out;
  }
}

std::string siteIndex(const std::string& root) {
  // The order decides the later test: with index.php and index.html both present, PHP execution is
  // checked and titles are not compared.
  for (const char* name : {"index.php", "index.html", "index.htm"}) {
    // The name itself, reached through the home door: a link is no index.
    auto st = homedoor::LstatIn(root, name);
    if (st && S_ISREG(st->st_mode)) return name;
  }
  return "";
}

std::string readInside(const std::string& root, std::string_view name, size_t limit) {
  auto rr = realPath(root), rf = realPath(root + "/" + std::string(name));
  if (!rr || !rf || !rf->starts_with(*rr + "/")) return "";
  // The resolved path is opened, so O_NOFOLLOW refuses a last component that has become a link
  // since. O_NONBLOCK keeps a FIFO from blocking the open before fstat can reject it.
  const int fd = ::open(rf->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(limit);
    size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

std::string htmlTitle(std::string_view page) {
  // The flags ignore case and let the dot cross line breaks; the lazy group stops at the first
  // closing tag.
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
  std::string title;
  if (!RE2::PartialMatch(page, re, &title)) return "";
  return collapse(title);
}

ImportCheck verifySiteAt(std::string_view domain, std::string_view address, int port, bool tls,
                         const std::string& root) {
  ImportCheck row{.Resource = "site", .Name = std::string(domain)};
  const pinnedAnswer a = fetchPinned(domain, address, port, tls);
  const auto set = [&](const char* status, std::string detail) {
    row.Status = status;
    row.Detail = std::move(detail);
    return row;
  };
  if (a.Err) return set("FAIL", "no answer from this node's webserver: " + textfmt::firstLine(a.Err.Message()));
  if (a.Status >= 500)
    return set("FAIL", base::Sprintf("HTTP %d — the website does not run here; check its PHP version and its error log",
                                     a.Status));
  if (a.Status >= 400) return set("FAIL", base::Sprintf("HTTP %d for the home page", a.Status));
  if (a.Status != 200) return set("WARN", base::Sprintf("HTTP %d, redirected to %s", a.Status, a.Location));
  std::string text = "HTTP 200, " + textfmt::humanBytes(static_cast<int64_t>(a.Body.size()));
  if (!a.Location.empty()) text += " via " + a.Location;
  const std::string index = siteIndex(root);
  if (index.ends_with(".php")) {
    if (a.Body.find("<?php") != std::string::npos)
      return set("FAIL", "HTTP 200 but the PHP source is served instead of executed");
    set("OK", text + ", PHP executed");
  } else if (!index.empty()) {
    const std::string imported = htmlTitle(readInside(root, index, size_t{1} << 20));
    // An imported page without a title gives nothing to compare and passes.
    if (!imported.empty() && imported != htmlTitle(a.Body))
      return set("FAIL", "HTTP 200 but a different page than the imported " + index + " is served");
    set("OK", text + ", the imported " + index + " is what is served");
  } else {
    set("OK", text);
  }
  // Runs last to override an OK set above, since a blank body can pass the PHP branch or a root
  // with no index.
  if (textfmt::TrimSpace(a.Body).empty()) set("FAIL", "HTTP 200 with an empty page");
  return row;
}

}  // namespace kelvra::imports
