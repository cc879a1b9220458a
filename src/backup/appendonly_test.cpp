// The append-only probe against real REST servers on loopback: rclone's
// "serve restic" plain and append-only, with a bcrypt login and over TLS from
// a test CA; small loopback servers for the answers rclone never gives (an
// odd read, an odd delete, no answer at all). The doctor's row over each
// verdict.
#include "backup/appendonly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backup/repository.hpp"
#include "backup/restic_testing.hpp"
#include "backup/secrets.hpp"
#include "base/paths.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using Vars = std::map<std::string, std::string>;
// Path of the one blob the probe asks for, below the repository's base. The tests match whole
// request lines and error texts against it, so it has to equal the path the probe builds itself.
const std::string kBlob = "/data/" + std::string(64, '0');

// The repository is always web1, so the base the messages name is the endpoint plus "/web1".
// CACert stays unset; a test that wants a bundle in the settings adds it afterwards.
state::BackupConfig rest(const std::string& endpoint, const std::string& target = "rest") {
  return {.Target = target, .Endpoint = endpoint, .Repo = "web1"};
}

// 404 to the read, 500 to the delete.
std::string oddDelete(const std::string& request) {
  // Only a 404 to the HEAD moves the probe on to its DELETE, so this pair of answers is what
  // reaches the branch for an odd delete.
  return std::string(request.starts_with("HEAD") ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 500 Internal Server Error") +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// No server runs in this test: each verdict has to come from the configuration alone.
TEST(AppendOnlyProbe, KindsWithoutTheModeAndBasesThatDoNotFormMakeNoRequest) {
  // A target of nothing but blanks counts as no target: the last case expects the word
  // "unconfigured" both in the text and in the target argument.
  struct Case {
    state::BackupConfig b;
    std::string verdict, key, text;
    Vars args;
  } cases[] = {
      {{.Target = "sftp", .Endpoint = "u@h", .Repo = "/r"}, "unsupported", "check.detail.appendonly-no-mode",
       "the sftp target has no append-only mode restic can use", {{"target", "sftp"}}},
      {{.Target = "s3", .Endpoint = "h", .Repo = "b"}, "unsupported", "check.detail.appendonly-no-mode",
       "the s3 target has no append-only mode restic can use", {{"target", "s3"}}},
      {{.Target = "  "}, "unsupported", "check.detail.appendonly-no-mode",
       "the unconfigured target has no append-only mode restic can use", {{"target", "unconfigured"}}},
  };
  for (const Case& c : cases) {
    AppendOnlyVerdict v = probeAppendOnlyWith({}, c.b);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.msg.Key, c.key);
    EXPECT_EQ(v.msg.Text, c.text);
    EXPECT_EQ(v.msg.Args, c.args);
  }
  // A base that does not form is the whole of its error, without a key.
  const state::BackupConfig ftp = rest("ftp://h/x");
  AppendOnlyVerdict v = probeAppendOnlyWith({}, ftp);
  EXPECT_EQ(v.verdict, "unknown");
  EXPECT_EQ(v.msg.Key, "");
  // The expected text is taken from RESTBase itself, so this checks that the probe hands the error
  // on unchanged, whatever its wording.
  EXPECT_EQ(v.msg.Text, RESTBase(ftp).error().Message());
  EXPECT_TRUE(v.msg.Args.empty());
}

// The three verdicts from a real server: "off" where the delete is accepted, "on" where it is
// refused, and "unknown" where the read already fails on the login.
TEST(AppendOnlyProbe, RcloneRestServerPlainAppendOnlyAndBehindALogin) {
  testing::RestServer plain;
  AppendOnlyVerdict v = probeAppendOnlyWith({}, rest(plain.endpoint()));
  const std::string plainBase = plain.endpoint() + "/web1";
  // The test stores nothing in this repository, so the verdict rests on how the server answers a
  // delete of a blob that is absent.
  EXPECT_EQ(v.verdict, "off") << v.msg.Text;
  EXPECT_EQ(v.msg.Key, "check.detail.appendonly-accepts-deletes");
  EXPECT_EQ(v.msg.Text, plainBase + " accepts deletes: this node's credentials can erase its own history");
  EXPECT_EQ(v.msg.Args, (Vars{{"base", plainBase}}));

  kelvra::testing::TempDir logins;
  // The password holds a colon on purpose. Basic authentication joins user and password with one,
  // so "web1:right:pass" must be split at the first colon only.
  testing::writeHtpasswd(logins.path() + "/htpasswd", "web1", "right:pass");
  testing::RestServer locked({"--append-only", "--htpasswd", logins.path() + "/htpasswd"});
  const std::string base = locked.endpoint() + "/web1";
  v = probeAppendOnlyWith({{"KELVRA_REST_USER", "web1"}, {"KELVRA_REST_PASSWORD", "right:pass"}},
                          rest(locked.endpoint()));
  EXPECT_EQ(v.verdict, "on") << v.msg.Text;
  EXPECT_EQ(v.msg.Key, "check.detail.appendonly-refuses-deletes");
  EXPECT_EQ(v.msg.Text, base + " refuses deletes (rest-server --append-only)");

  // A wrong password and no login at all get the same 401 and the same message. The verdict is
  // "unknown" and not "on", because a refused read says nothing about whether deletes are refused.
  for (const Vars& vars : {Vars{{"KELVRA_REST_USER", "web1"}, {"KELVRA_REST_PASSWORD", "wrong"}}, Vars{}}) {
    v = probeAppendOnlyWith(vars, rest(locked.endpoint()));
    EXPECT_EQ(v.verdict, "unknown");
    EXPECT_EQ(v.msg.Key, "check.detail.appendonly-read-refused");
    EXPECT_EQ(v.msg.Text, base + " answered 401 to a read — check /etc/kelvra/secrets/backup.env "
                                 "(KELVRA_REST_USER / KELVRA_REST_PASSWORD)");
    // Every part of the text that is a value is also an argument: the base, the status code, the
    // secrets file and the names of the two variables to check there.
    EXPECT_EQ(v.msg.Args, (Vars{{"base", base},
                                {"code", "401"},
                                {"file", "/etc/kelvra/secrets/backup.env"},
                                {"user", "KELVRA_REST_USER"},
                                {"password", "KELVRA_REST_PASSWORD"}}));
  }
}

TEST(AppendOnlyProbe, OverTLSOnlyTheGivenCATrusted) {
  testing::TestTLS tls;
  testing::RestServer server({"--append-only", "--cert", tls.cert, "--key", tls.key});
  const state::BackupConfig b = rest(server.endpoint("https"));
  // The bundle travels in the same map as the login, under restic's own variable name, as a path
  // to a file.
  AppendOnlyVerdict v = probeAppendOnlyWith({{"RESTIC_CACERT", tls.ca}}, b);
  EXPECT_EQ(v.verdict, "on") << v.msg.Text;

  // Without the bundle the system's roots do not know the test CA; an
  // unreadable bundle trusts nothing at all.
  for (const std::string& ca : {std::string(), tls.dir.path() + "/missing.pem"}) {
    v = probeAppendOnlyWith({{"RESTIC_CACERT", ca}}, b);
    EXPECT_EQ(v.verdict, "unknown") << ca;
    // A request that got no HTTP answer has no message key. Its text is the client's error, which
    // opens with the method and the quoted URL.
    EXPECT_EQ(v.msg.Key, "") << ca;
    EXPECT_TRUE(v.msg.Text.starts_with("HEAD \"" + server.endpoint("https") + "/web1" + kBlob + "\": "))
        << v.msg.Text;
    // The error has to stay on a single line, however the TLS failure is worded.
    EXPECT_EQ(v.msg.Text.find('\n'), std::string::npos) << v.msg.Text;
  }
}

TEST(AppendOnlyProbe, OddAnswersAndTheHeadersSent) {
  // 200 to a read: neither present nor absent; no delete follows.
  kelvra::testing::LoopbackServer found("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  AppendOnlyVerdict v = probeAppendOnlyWith({}, rest("http://" + found.address()));
  EXPECT_EQ(v.verdict, "unknown");
  EXPECT_EQ(v.msg.Key, "check.detail.appendonly-read-odd");
  EXPECT_EQ(v.msg.Text, "http://" + found.address() +
                            "/web1 answered 200 to the probe read, which is neither present nor absent");
  // Exactly one request proves that no DELETE followed the 200. It is an ASSERT because the next
  // line indexes the list.
  ASSERT_EQ(found.requests().size(), 1u);
  const std::string head = found.requests()[0];
  EXPECT_TRUE(head.starts_with("HEAD /web1" + kBlob + " HTTP/1.1\r\n")) << head;
  // The line ends on both sides make this match a whole header line, not a part of a longer one.
  EXPECT_NE(head.find("\r\nAccept: application/vnd.x.restic.rest.v2\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization:"), std::string::npos) << "no user, no login";

  // 404 to the read, 500 to the delete; a user with an empty password still logs in.
  kelvra::testing::LoopbackServer odd(oddDelete);
  v = probeAppendOnlyWith({{"KELVRA_REST_USER", "web1"}}, rest("http://" + odd.address()));
  EXPECT_EQ(v.verdict, "unknown");
  EXPECT_EQ(v.msg.Key, "check.detail.appendonly-delete-odd");
  EXPECT_EQ(v.msg.Args, (Vars{{"base", "http://" + odd.address() + "/web1"}, {"code", "500"}}));
  EXPECT_EQ(v.msg.Text, "http://" + odd.address() + "/web1 answered 500 to the probe delete");
  ASSERT_EQ(odd.requests().size(), 2u);
  EXPECT_TRUE(odd.requests()[1].starts_with("DELETE /web1" + kBlob + " HTTP/1.1\r\n")) << odd.requests()[1];
  // Both requests carry the login, the HEAD as well as the DELETE.
  for (const std::string& r : odd.requests())
    EXPECT_NE(r.find("\r\nAuthorization: Basic d2ViMTo=\r\n"), std::string::npos) << r;  // "web1:"
}

TEST(AppendOnlyProbe, ATargetThatNeverAnswersEndsAtTheTimeLimit) {
  // 10 s in all, 5 s of it to connect, unless a test sets its own.
  EXPECT_EQ(appendOnlyClient("").timeout, std::chrono::seconds(10));
  EXPECT_EQ(appendOnlyClient("").connect_timeout, std::chrono::seconds(5));
  // Reads the request and keeps quiet until the probe is over (30 s at
  // most), so only the probe's limit, 2 s here, can end it; the bound
  // leaves room for a loaded machine.
  std::atomic<bool> over{false};
  // The handler holds a reference to the flag, which is declared first and so outlives the server.
  // 1200 sleeps of 25 ms make the 30 s.
  kelvra::testing::LoopbackServer silent([&over](const std::string&) {
    for (int i = 0; i < 1200 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return std::string();
  });
  SetAppendOnlyLimitForTesting(std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  AppendOnlyVerdict v = probeAppendOnlyWith({}, rest("http://" + silent.address()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is not tied to this test's scope, so it is withdrawn right after the probe, before
  // any check, and later tests do not run under 2 s.
  SetAppendOnlyLimitForTesting(std::chrono::milliseconds(0));
  // Lets the handler leave its loop at the next 25 ms step instead of sleeping out its 30 s.
  over = true;
  EXPECT_EQ(v.verdict, "unknown");
  EXPECT_EQ(v.msg.Key, "");
  EXPECT_NE(v.msg.Text.find("timed out"), std::string::npos) << v.msg.Text;
  // The lower bound, just under the 2 s limit, shows the probe really waited and did not fail at
  // once. The upper one lies well below the handler's 30 s, so the server giving up cannot be what
  // ended it.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(17));
}

TEST(AppendOnlyCheck, TheDoctorsRowForEachVerdict) {
  kelvra::testing::ScopedRoot root;
  testing::RestServer plain;
  testing::RestServer appendOnly({"--append-only"});
  // A port with no server of this test behind it, so the probe ends in a connection error and not
  // in an HTTP status.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::freePort());
  kelvra::testing::LoopbackServer odd(oddDelete);
  const std::string oddBase = "http://" + odd.address() + "/web1";
  // The same verdict weighs more on a "rest-append-only" target than on a plain "rest" one: "off"
  // fails the row there and only warns here, and "unknown" warns there and leaves a plain OK here.
  struct Case {
    std::vector<std::string> roles;
    state::BackupConfig b;
    // Together they give three grades: ok alone is fine, ok with warn is a warning, and neither is
    // a failure.
    bool ok, warn;
    std::vector<std::string> keys;
    // Only the start and the end are compared, since the loopback ports in between change from run
    // to run.
    std::string detailStart, detailEnd;
  } cases[] = {
      {{"web"}, rest(plain.endpoint()), true, false, {"check.detail.backup-role-absent"},
       "no backup role on this node", ""},
      {{"backup"}, {.Target = "rest", .Endpoint = plain.endpoint()}, true, false,
       {"check.detail.appendonly-no-target"}, "no backup target configured", ""},
      {{"backup"}, rest(appendOnly.endpoint(), "rest-append-only"), true, false,
       {"check.detail.appendonly-on", "check.detail.appendonly-refuses-deletes"}, "append-only is on — http://",
       " refuses deletes (rest-server --append-only)"},
      {{"backup"}, rest(plain.endpoint(), "rest-append-only"), false, false,
       {"check.detail.appendonly-off-required", "check.detail.appendonly-accepts-deletes",
        "check.detail.appendonly-off-required-fix"},
       "append-only is OFF on a rest-append-only target — http://",
       " (the backup server must run `kelvctl backup target serve`; see docs/backups.md)"},
      {{"backup"}, rest(plain.endpoint()), true, true,
       {"check.detail.appendonly-off", "check.detail.appendonly-accepts-deletes", "check.detail.appendonly-off-fix"},
       "append-only is OFF — http://", " (restart rest-server with --append-only; see docs/backups.md)"},
      {{"backup"}, {.Target = "s3", .Endpoint = "h", .Repo = "b"}, true, false,
       {"check.detail.appendonly-no-mode", "check.detail.appendonly-unsupported-fix"},
       "the s3 target has no append-only mode restic can use — move the repository to a rest-server target to get one",
       ""},
      {{"backup"}, rest("http://" + odd.address(), "rest-append-only"), true, true,
       {"check.detail.appendonly-unverified", "check.detail.appendonly-delete-odd"},
       "append-only could not be verified on a rest-append-only target: ", " answered 500 to the probe delete"},
      {{"backup"}, rest(closed, "rest-append-only"), true, true, {"check.detail.appendonly-unverified-error"},
       "append-only could not be verified on a rest-append-only target: HEAD \"", ""},
      {{"backup"}, rest("http://" + odd.address()), true, false,
       {"check.detail.appendonly-undetermined", "check.detail.appendonly-delete-odd"},
       "append-only could not be determined: " + oddBase + " answered 500", ""},
      {{"backup"}, rest(closed), true, false, {"check.detail.appendonly-undetermined-error"},
       "append-only could not be determined: HEAD \"", ""},
  };
  for (const Case& c : cases) {
    state::NodeState node{.Hostname = "web1.example.com", .Roles = c.roles};
    node.Backup = c.b;
    advisor::NodeCheck row = checkAppendOnly(node);
    // Names the case in a failure; the first key tells apart cases that share a target.
    const std::string label = c.b.Target + " " + c.b.Endpoint + " " + c.keys.front();
    EXPECT_EQ(row.Name, "backup immutability");
    EXPECT_EQ(row.OK, c.ok) << label;
    EXPECT_EQ(row.Warn, c.warn) << label;
    std::vector<std::string> keys;
    std::string joined;
    // The row's detail must be its messages' texts joined with nothing between them, so separators
    // such as " — " belong to the pieces. The s3 row, for example, is two messages that read as
    // one sentence.
    for (const opreg::Message& m : row.DetailMsgs) {
      keys.push_back(m.Key);
      joined += m.Text;
    }
    EXPECT_EQ(keys, c.keys) << label;
    EXPECT_EQ(row.Detail, joined) << label;
    EXPECT_TRUE(row.Detail.starts_with(c.detailStart)) << label << ": " << row.Detail;
    EXPECT_TRUE(row.Detail.ends_with(c.detailEnd)) << label << ": " << row.Detail;
    // A connection error has no key of its own, so it cannot follow as a second message like an
    // odd answer does. It is carried in the first message's "error" argument, and the text must
    // end with it.
    if (c.keys.front().ends_with("-error")) {
      const opreg::Message& m = row.DetailMsgs.front();
      // An ASSERT, because at() below throws when the argument is missing.
      ASSERT_TRUE(m.Args.contains("error")) << label;
      EXPECT_TRUE(m.Text.ends_with(m.Args.at("error"))) << label;
    }
  }
}

TEST(AppendOnlyCheck, TheStoredLoginAndCABundleReachTheProbe) {
  kelvra::testing::ScopedRoot root;
  testing::TestTLS tls;
  testing::writeHtpasswd(tls.dir.path() + "/htpasswd", "web1", "s3cret");
  testing::RestServer server({"--append-only", "--htpasswd", tls.dir.path() + "/htpasswd", "--cert", tls.cert,
                              "--key", tls.key});
  state::BackupConfig b = rest(server.endpoint("https"), "rest-append-only");
  // With the bundle in the settings TLS already works for the first probe, so the refusal checked
  // next can only come from the missing login.
  b.CACert = tls.ca;
  // No secrets file: no login, and the server refuses the read.
  EXPECT_EQ(probeAppendOnlyMsg(b).msg.Key, "check.detail.appendonly-read-refused");
  // A false error means the file was written. It names a bundle that does not exist, with which
  // the handshake would fail, so an "on" afterwards shows that the settings' bundle was used and
  // the stored login was read.
  ASSERT_FALSE(writeBackupEnv({{"KELVRA_REST_USER", "web1"}, {"KELVRA_REST_PASSWORD", "s3cret"},
                               {"RESTIC_CACERT", tls.dir.path() + "/missing.pem"}},
                              true));
  // The settings' bundle wins over one named in the file.
  EXPECT_EQ(probeAppendOnlyMsg(b).verdict, "on") << probeAppendOnlyMsg(b).msg.Text;
}

}  // namespace
}  // namespace kelvra::backup
