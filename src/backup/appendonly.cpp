/*
 * Finds out whether the configured REST backup server would let this node delete its own backups,
 * and turns the answer into a row for the node check. The row's function passes the stored
 * settings to the probe, which sends a HEAD and then, only if that was answered with 404, a DELETE
 * for the same address. Problems on the way become the verdict "unknown" with a message, never an
 * error to the caller. The only state kept between calls is the time limit that tests may set.
 */
#include "backup/appendonly.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "backup/messages.hpp"
#include "backup/repository.hpp"
#include "backup/secrets.hpp"
#include "backup/settings.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

using Args = std::map<std::string, std::string>;

// The empty key marks a message that is only an error's text; checkAppendOnly looks for it to fold
// the text into its own message.
AppendOnlyVerdict unknownError(std::string text) { return {"unknown", dm("", std::move(text))}; }

constexpr std::chrono::milliseconds kAppendOnlyLimit{10000}, kAppendOnlyConnectLimit{5000};
// Zero means no override. It is atomic because a probe may read it on one thread while a test sets
// it on another.
std::atomic<int64_t> appendOnlyLimitMs{0};

// A missing variable reads as an empty string, so callers cannot tell the two apart.
std::string valueOf(const Args& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

}  // namespace

http::Outgoing appendOnlyClient(const std::string& caPath) {
  http::Outgoing req;
  const int64_t testLimit = appendOnlyLimitMs.load();
  req.timeout = testLimit > 0 ? std::chrono::milliseconds(testLimit) : kAppendOnlyLimit;
  // In libcurl the connect limit covers the TLS handshake too.
  req.connect_timeout = std::min(kAppendOnlyConnectLimit, req.timeout);
  req.tls12_floor = true;
  req.no_proxy = true;
  req.fresh_connect = true;
  req.ca_file = caPath;
  return req;
}

void SetAppendOnlyLimitForTesting(std::chrono::milliseconds limit) { appendOnlyLimitMs.store(limit.count()); }

base::Result<int> appendOnlyRequest(const std::string& method, const std::string& url, const Args& vars) {
  http::Outgoing req = appendOnlyClient(valueOf(vars, "RESTIC_CACERT"));
  req.method = method;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.x.restic.rest.v2"}};
  req.basic_user = valueOf(vars, "KELVRA_REST_USER");
  req.basic_password = valueOf(vars, "KELVRA_REST_PASSWORD");
  req.max_body = 1;  // the body is never read
  auto answer = http::Call(req);
  if (!answer) return base::Fail(answer.error());
  return answer->status;
}

AppendOnlyVerdict probeAppendOnlyWith(const Args& vars, const state::BackupConfig& b) {
  if (!SupportsAppendOnly(b)) {
    std::string kind(base::ascii::TrimSpace(b.Target));
    // An empty target still needs a word for the message: it reads "the unconfigured target has no
    // append-only mode restic can use".
    if (kind.empty()) kind = "unconfigured";
    return {"unsupported", dm("check.detail.appendonly-no-mode",
                              base::Sprintf("the %s target has no append-only mode restic can use", kind),
                              {{"target", kind}})};
  }
  auto base = RESTBase(b);
  if (!base) return unknownError(base.error().Message());
  const std::string url = *base + "/data/" + std::string(64, '0');
  auto head = appendOnlyRequest("HEAD", url, vars);
  if (!head) return unknownError(textfmt::firstLine(head.error().Message()));
  // Must come before the DELETE: a server that refuses the login may answer 403 to that as well,
  // which would then be taken for append-only mode.
  if (*head == 401 || *head == 403)
    return {"unknown", dm("check.detail.appendonly-read-refused",
                          base::Sprintf("%s answered %d to a read — check %s (%s / %s)", *base, *head, kBackupEnv,
                                        "KELVRA_REST_USER", "KELVRA_REST_PASSWORD"),
                          {{"file", kBackupEnv},
                           {"user", "KELVRA_REST_USER"},
                           {"password", "KELVRA_REST_PASSWORD"},
                           {"base", *base},
                           {"code", std::to_string(*head)}})};
  // Only a 404 lets the probe go on. Any success here could mean that the blob exists, and the
  // DELETE might then remove real data.
  if (*head != 404)
    return {"unknown", dm("check.detail.appendonly-read-odd",
                          base::Sprintf("%s answered %d to the probe read, which is neither present nor absent", *base,
                                        *head),
                          {{"base", *base}, {"code", std::to_string(*head)}})};
  auto del = appendOnlyRequest("DELETE", url, vars);
  if (!del) return unknownError(textfmt::firstLine(del.error().Message()));
  switch (*del) {
    case 200:
    case 204:
    // A 404 counts as accepting: the server looked for the blob instead of refusing the method, so
    // it would have deleted one that was there.
    case 404:
      return {"off", dm("check.detail.appendonly-accepts-deletes",
                        *base + " accepts deletes: this node's credentials can erase its own history",
                        {{"base", *base}})};
    case 403:
    case 405:
      return {"on", dm("check.detail.appendonly-refuses-deletes", *base + " refuses deletes (rest-server --append-only)",
                       {{"base", *base}})};
    // Anything else, such as a 500, proves neither mode, so it must not be reported as "on" or
    // "off".
    default:
      return {"unknown", dm("check.detail.appendonly-delete-odd",
                            base::Sprintf("%s answered %d to the probe delete", *base, *del),
                            {{"base", *base}, {"code", std::to_string(*del)}})};
  }
}

AppendOnlyVerdict probeAppendOnlyMsg(const state::BackupConfig& b) {
  auto lines = readEnvFile(paths::At(kBackupEnv));
  Args vars = lines ? envValues(*lines) : Args{};
  // The CA path in the settings wins over one in the secrets file, which is used only when the
  // settings name none.
  if (!b.CACert.empty()) vars["RESTIC_CACERT"] = b.CACert;
  return probeAppendOnlyWith(vars, b);
}

advisor::NodeCheck checkAppendOnly(const state::NodeState& node) {
  // The row starts as passing. Only "off" on a target that requires append-only clears OK; a node
  // without the role or without a target passes with a note.
  advisor::NodeCheck c{.Name = "backup immutability", .OK = true};
  if (!node.HasRole("backup")) {
    c.addDetail({dm("check.detail.backup-role-absent", "no backup role on this node")});
    return c;
  }
  const state::BackupConfig& b = node.Backup;
  if (!Configured(b)) {
    c.addDetail({dm("check.detail.appendonly-no-target", "no backup target configured")});
    return c;
  }
  const AppendOnlyVerdict v = probeAppendOnlyMsg(b);
  const bool required = RequiresAppendOnly(b);
  std::vector<opreg::Message> msgs;
  if (v.verdict == "on") {
    msgs = {dm("check.detail.appendonly-on", "append-only is on — "), v.msg};
  } else if (v.verdict == "off" && required) {
    c.OK = false;
    msgs = {dm("check.detail.appendonly-off-required", "append-only is OFF on a rest-append-only target — "), v.msg,
            dm("check.detail.appendonly-off-required-fix",
               " (the backup server must run `kelvctl backup target serve`; see docs/backups.md)")};
  } else if (v.verdict == "off") {
    c.Warn = true;
    msgs = {dm("check.detail.appendonly-off", "append-only is OFF — "), v.msg,
            dm("check.detail.appendonly-off-fix", " (restart rest-server with --append-only; see docs/backups.md)")};
  } else if (v.verdict == "unsupported") {
    msgs = {v.msg, dm("check.detail.appendonly-unsupported-fix",
                      " — move the repository to a rest-server target to get one")};
  } else {
    // Not knowing is a warning only where append-only is required, and even there OK stays true: a
    // server that is down for a moment does not fail the check.
    c.Warn = required;
    const std::string stem = required ? "unverified" : "undetermined";
    const std::string lead = required ? "append-only could not be verified on a rest-append-only target: "
                                      : "append-only could not be determined: ";
    // An error's text is put into the message and its "error" parameter, under a key such as
    // check.detail.appendonly-unverified-error. A message with a key of its own follows the lead
    // as a separate part, so each can be translated.
    if (v.msg.Key.empty()) {
      msgs = {dm("check.detail.appendonly-" + stem + "-error", lead + v.msg.Text, {{"error", v.msg.Text}})};
    } else {
      msgs = {dm("check.detail.appendonly-" + stem, lead), v.msg};
    }
  }
  c.addDetail(msgs);
  return c;
}

}  // namespace kelvra::backup
