#include "livemig/verify.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "http/curl_lib.hpp"
#include "livemig/conn.hpp"
#include "livemig/db.hpp"
#include "livemig/discover.hpp"
#include "livemig/dns.hpp"
#include "livemig/mail.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

using imports::ImportCheck;

namespace {

constexpr base::Duration kPageLimit(20 * base::Duration::Second);

ImportCheck checkRow(std::string resource, std::string_view name, std::string status, std::string detail) {
  return {.Resource = std::move(resource), .Name = std::string(name), .Status = std::move(status),
          .Detail = std::move(detail)};
}

std::string errorLine(const base::Error& e) { return redactedLine(e.Message(), nullptr); }

// The page fetch's running state: the digest of what has been read so far
// and the Server header.
struct pageSink {
  EVP_MD_CTX* md = nullptr;
  int64_t bytes = 0;
  std::string server;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<pageSink*>(user);
  const size_t len = size * n;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), kFetchBodyLimit - s->bytes));
  if (take > 0) {
    EVP_DigestUpdate(s->md, data, take);
    s->bytes += static_cast<int64_t>(take);
  }
  // Past the limit the transfer ends here; what was read is the answer.
  return take == len ? len : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<pageSink*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 7 && base::ascii::EqualFold(line.substr(0, 7), "server:"))
    s->server = std::string(base::ascii::TrimSpace(line.substr(7)));
  return size * n;
}

}  // namespace

fetchResult fetchVia(std::string_view host, std::string_view addr, int64_t port, std::string_view path, bool https,
                     base::Duration limit) {
  fetchResult r;
  auto lib = http::Curl();
  if (!lib) {
    r.err = lib.error().Message();
    return r;
  }
  const http::CurlLib& c = **lib;
  if (port <= 0) port = https ? 443 : 80;
  const std::string dial =
      addr.find(':') != std::string_view::npos ? "[" + std::string(addr) + "]" : std::string(addr);
  const std::string url = std::string(https ? "https" : "http") + "://" + std::string(host) + std::string(path);
  CURL* h = c.easy_init();
  if (!h) {
    r.err = "the HTTP client could not be started";
    return r;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  pageSink sink{.md = md.get()};
  // Every name and port goes to the one address asked for.
  curl_slist* connectTo = c.slist_append(nullptr, ("::" + dial + ":" + std::to_string(port)).c_str());
  curl_slist* headers = c.slist_append(nullptr, ("Host: " + std::string(host)).c_str());
  headers = c.slist_append(headers, "Connection: close");
  const long ms = static_cast<long>(limit.ns / base::Duration::Millisecond);
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(h, CURLOPT_USERAGENT, kVerifyUserAgent);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  const CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(h);
  c.slist_free_all(connectTo);
  c.slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.bytes >= kFetchBodyLimit)) {
    r.err = textfmt::firstLine(c.easy_strerror(rc));
    return r;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  r.status = static_cast<int>(status);
  r.bytes = sink.bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len && r.digest.size() < 16; i++) {
    r.digest += kHex[sum[i] >> 4];
    r.digest += kHex[sum[i] & 15];
  }
  r.server = sink.server;
  return r;
}

ImportCheck httpVerdict(std::string_view name, const fetchResult& src, const fetchResult& here) {
  if (!src.err.empty())
    return checkRow("http", name, "FAIL",
               "the source did not answer (" + src.err + "), so there is nothing to compare");
  if (src.status == 0 || src.bytes == 0)
    return checkRow("http", name, "FAIL",
               base::Sprintf("the source answered %d with an empty body, which no comparison can be made against",
                             src.status));
  if (!here.err.empty()) return checkRow("http", name, "FAIL", "this node did not answer: " + here.err);
  if (src.status != here.status)
    return checkRow("http", name, "FAIL",
               base::Sprintf("the source answers %d, this node answers %d", src.status, here.status));
  if (src.digest == here.digest)
    return checkRow("http", name, "OK",
               base::Sprintf("both answer %d with byte-identical content (%s)", src.status,
                             textfmt::humanBytes(src.bytes)));
  const double diff = static_cast<double>(here.bytes - src.bytes) / static_cast<double>(src.bytes) * 100;
  // Exactly ±10 % is still a warning, so the bound is checked on whole
  // numbers where that is exact.
  const bool far = (here.bytes - src.bytes) * 10 > src.bytes || (src.bytes - here.bytes) * 10 > src.bytes;
  return checkRow("http", name, far ? "FAIL" : "WARN",
             base::Sprintf("both answer %d but the bodies differ: %s there, %s here (%+.1f%%) — a page with a "
                           "session id or a timestamp differs on every request, a page this far apart does not",
                           src.status, textfmt::humanBytes(src.bytes), textfmt::humanBytes(here.bytes), diff));
}

ImportCheck verifyHTTP(std::string_view host, std::string_view sourceIP, int64_t sourcePort, std::string_view nodeIP,
                       std::string_view path, bool https) {
  const std::string name = std::string(host) + std::string(path);
  if (sourceIP.empty())
    return checkRow("http", name, "FAIL", "no source address to compare against — pass --source-ip");
  const fetchResult src = fetchVia(host, sourceIP, sourcePort, path, https, kPageLimit);
  const fetchResult here = fetchVia(host, nodeIP, 0, path, https, kPageLimit);
  return httpVerdict(name, src, here);
}

std::string remoteTreeCountCommand(std::string_view path, bool sudo) {
  const std::string p = imports::shellQuote(path);
  const std::string pre = sudo ? "sudo -n " : "";
  return pre + "find " + p + " -type f -printf '.' | wc -c; " + pre + "du -sb " + p + " | cut -f1";
}

ImportCheck filesVerdict(std::string_view name, std::string_view sourceOutput, const TreeCounts& here) {
  const std::vector<std::string> lines = splitLines(sourceOutput);
  if (lines.size() < 2) return checkRow("files", name, "FAIL", "the source did not report a usable count");
  const int64_t files = atoi64(lines[0]);
  const int64_t bytes = atoi64(lines[1]);
  if (files < 1)
    return checkRow("files", name, "FAIL",
               "the source reported no files at all, so there is nothing to compare — refusing to call that a match");
  if (here.files < files)
    return checkRow("files", name, "FAIL",
               base::Sprintf("%d of %d file(s) are here (%s of %s)", here.files, files, textfmt::humanBytes(here.bytes),
                             textfmt::humanBytes(bytes)));
  if (here.files > files)
    return checkRow("files", name, "WARN",
               base::Sprintf("%d file(s) here against %d on the source — files created here since the last pass, or "
                             "excluded ones",
                             here.files, files));
  return checkRow("files", name, "OK", base::Sprintf("%d file(s), %s", here.files, textfmt::humanBytes(here.bytes)));
}

ImportCheck verifyFiles(const liveCredentials& creds, std::string_view sourcePath, std::string_view localPath) {
  const std::string name = std::string(sourcePath) + " → " + std::string(localPath);
  if (!creds.SSH)
    return checkRow("files", name, "WARN", "no SSH login, so the source side cannot be counted; compare the counts by hand");
  auto ssh = liveSSHFor(creds);
  if (!ssh) return checkRow("files", name, "FAIL", errorLine(ssh.error()));
  auto answer = ssh->Output(remoteTreeCountCommand(sourcePath, creds.SSH->Sudo));
  if (answer.err) return checkRow("files", name, "FAIL", redactedLine(answer.err.Message(), &creds));
  return filesVerdict(name, answer.out, treeCounts(localPath));
}

ImportCheck mailVerdict(std::string_view name, const base::Result<mailTotals>& src,
                        const std::function<base::Result<mailTotals>()>& local) {
  if (!src) return checkRow("mailbox", name, "FAIL", "the source mailbox could not be read: " + errorLine(src.error()));
  if (src->messages == 0)
    return checkRow("mailbox", name, "FAIL",
               "the source reported no messages at all, so there is nothing to compare — refusing to call that a "
               "match");
  auto here = local();
  if (!here)
    return checkRow("mailbox", name, "FAIL", "the destination mailbox could not be read: " + errorLine(here.error()));
  if (here->messages < src->messages)
    return checkRow("mailbox", name, "FAIL", base::Sprintf("%d of %d message(s) are here", here->messages, src->messages));
  if (here->unseen == src->unseen)
    return checkRow("mailbox", name, "OK",
               base::Sprintf("%d message(s), %d unread, %s on the source", here->messages, here->unseen,
                             textfmt::humanBytes(src->bytes)));
  return checkRow("mailbox", name, "WARN",
             base::Sprintf("%d message(s) here, but %d unread against %d on the source — run a final pass to "
                           "re-converge the flags",
                           here->messages, here->unseen, src->unseen));
}

ImportCheck verifyMailbox(const liveIMAPCredential& login) {
  const std::string name = login.User + " → " + login.Dest;
  return mailVerdict(name, imapMailboxTotals(login), [&] { return localMailboxTotals(login.Dest); });
}

ImportCheck databaseVerdict(std::string_view name, const base::Result<countMap>& src,
                            const std::function<base::Result<countMap>()>& local, const liveCredentials* creds) {
  if (!src)
    return checkRow("database", name, "FAIL",
               "the source database could not be counted: " + redactedLine(src.error().Message(), creds));
  if (src->empty())
    return checkRow("database", name, "FAIL",
               "the source reported no tables at all, so there is nothing to compare — refusing to call that a match");
  auto here = local();
  if (!here)
    return checkRow("database", name, "FAIL", "the destination database could not be counted: " + errorLine(here.error()));
  if (std::string diff = compareRowCounts(*src, *here); !diff.empty()) return checkRow("database", name, "FAIL", diff);
  int64_t rows = 0;
  for (const auto& [table, n] : *here) rows += n;
  return checkRow("database", name, "OK",
             base::Sprintf("%d table(s), %d row(s), counts equal", static_cast<int64_t>(here->size()), rows));
}

ImportCheck verifyDatabase(stepLog&, const liveCredentials& creds, std::string_view transport,
                           std::string_view source, std::string_view local) {
  const std::string name = std::string(source) + " → " + std::string(local);
  return databaseVerdict(name, sourceRowCounts(creds, transport, source), [&] { return localRowCounts(local); },
                         &creds);
}

std::string nodePrimaryIP() {
  auto node = state::LoadNode();
  if (!node) return "127.0.0.1";
  if (std::string ip = node->DefaultIP(false); !ip.empty()) return ip;
  if (!node->IPv4.empty()) return node->IPv4;
  return "127.0.0.1";
}

std::pair<LiveVerifyResult, base::Error> runVerify(const opreg::Ctx* ctx, LiveMigration& m,
                                                   const state::Account& account, liveCredentials& creds,
                                                   const liveVerifySpec& spec) {
  LiveVerifyResult r{.ID = m.ID, .Account = account.Username};
  auto started = startLiveStep(m, "verify", "verify", "verify", "verify");
  if (!started) return {std::move(r), started.error()};
  const int64_t seq = *started;
  auto log = openStepLog(ctx, m, *m.Step(seq), &creds);
  if (!log) return {std::move(r), log.error()};
  stepLog& sl = **log;

  const bool wantMail = !spec.NoMail && (!spec.Mail.empty() || !creds.IMAP.empty());
  if (spec.HTTP.empty() && spec.Files.empty() && spec.DBs.empty() && spec.Zone.empty() && !wantMail) {
    sl.Close();
    (void)settleLiveStep(m, seq, [](LiveStep& s) { s.Finish("failed", "nothing to verify"); });
    return {std::move(r),
            opreg::Fail("invalid_parameter", "",
                        "nothing was named to verify. A verification with no subject passes by definition, which is "
                        "worse than no verification at all — name at least one of --http, --files, --db or --zone")};
  }

  const std::string nodeIP = nodePrimaryIP();
  for (const std::string& host : spec.HTTP)
    r.Checks.push_back(verifyHTTP(host, spec.SourceIP, spec.SourcePort, nodeIP, spec.Path.empty() ? "/" : spec.Path,
                                  spec.HTTPS));
  for (const auto& [source, dest] : spec.Files) {
    auto local = liveDest(account, dest);
    if (!local) {
      r.Checks.push_back(checkRow("files", dest, "FAIL", errorLine(local.error())));
      continue;
    }
    r.Checks.push_back(verifyFiles(creds, source, *local));
  }
  std::string transport = spec.Transport;
  if (transport.empty() || transport == "auto") transport = creds.SSH ? "ssh" : "mysql";
  for (const auto& [source, dest] : spec.DBs) r.Checks.push_back(verifyDatabase(sl, creds, transport, source, dest));

  if (wantMail) {
    std::vector<const liveIMAPCredential*> logins;
    if (spec.Mail.empty()) {
      for (const liveIMAPCredential& c : creds.IMAP) logins.push_back(&c);
    } else {
      for (const std::string& address : spec.Mail) {
        auto it = std::find_if(creds.IMAP.begin(), creds.IMAP.end(),
                               [&](const liveIMAPCredential& c) { return base::ascii::EqualFold(c.Dest, address); });
        if (it == creds.IMAP.end())
          r.Checks.push_back(checkRow("mailbox", address, "FAIL", "no source credentials for this mailbox"));
        else
          logins.push_back(&*it);
      }
    }
    for (const liveIMAPCredential* c : logins) r.Checks.push_back(verifyMailbox(*c));
  }

  if (!spec.Zone.empty()) {
    auto pull = pullSourceZone(sl.ctx, liveDNSJob{.Zone = spec.Zone, .Server = spec.DNSServer, .Pass = "verify",
                                                  .DryRun = true});
    if (!pull) {
      r.Checks.push_back(checkRow("zone", spec.Zone, "FAIL", errorLine(pull.error())));
    } else {
      for (ImportCheck& c : verifyZoneCompleteness(sl.ctx, spec.Zone, spec.Resolver, &*pull))
        r.Checks.push_back(std::move(c));
    }
  }

  r.OK = std::none_of(r.Checks.begin(), r.Checks.end(), [](const ImportCheck& c) { return c.Status == "FAIL"; });
  for (const ImportCheck& c : r.Checks) opreg::Logf(&sl.ctx, "%s %s %s: %s", c.Status, c.Resource, c.Name, c.Detail);
  sl.Close();
  auto settled = settleLiveStep(m, seq, [&](LiveStep& s) {
    s.Finish(r.OK ? "done" : "failed", r.OK ? "" : "one or more checks failed");
    s.Counts = {{"checks", static_cast<int64_t>(r.Checks.size())}};
  });
  if (!settled) return {std::move(r), settled.error()};
  return {std::move(r), nullptr};
}

std::string LiveVerifyResult::Text() const {
  std::string s = base::Sprintf("[kelvra] verification of %s (%s)\n", ID, Account);
  s += base::Sprintf("  %-10s %-46s %s\n", "RESOURCE", "NAME", "RESULT");
  for (const ImportCheck& c : Checks) {
    std::string l = base::Sprintf("  %-10s %-46s %-4s", c.Resource, textfmt::clip(c.Name, 46), c.Status);
    if (!c.Detail.empty()) l += " " + c.Detail;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    s += l + "\n";
  }
  s += OK ? "\n  every check passed\n" : "\n  not ready — see the FAIL lines above\n";
  return s;
}

}  // namespace kelvra::livemig
