// The git operations end to end: handlers as root, real workers through runuser
// as the account in a private node (copies of the user database, tmpfs over
// /home and the state directories, a copy of /etc whose CA bundle is a test
// CA's), real git against repositories served here: git http-backend behind
// a small TLS server with basic authentication on loopback, and a throwaway
// sshd for the deploy keys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "cli/params.hpp"
#include "files/worker_testing.hpp"
#include "git/gitworker.hpp"
#include "git/deploy.hpp"
#include "git/keys.hpp"
#include "git/register.hpp"
#include "git/lifecycle.hpp"
#include "git/recovery.hpp"
#include "git/registry.hpp"
#include "git/tokens.hpp"
#include "git/user_testing.hpp"
#include "git/views.hpp"
#include "git/worker.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "sys/process.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/tls_loopback.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {
namespace {

namespace fs = std::filesystem;

using testing::said;
// Runs the git operations against real repositories and compares each answer, rendered as one
// string, with the beginning it should have. GitHttps and Sshd serve the bare repositories on
// loopback; the GitOps fixture enters the private node, builds the served repositories and
// collects logs and warnings through the context's callbacks. Many tests are tables of cases that
// run in order, so a case can depend on what an earlier one cloned, configured or forgot. After
// the calls, tests also look at the registry, the files, their modes and owners, and what the
// servers saw.
template <class T>
std::string answer(const base::Result<T>& r) {
  // A success becomes its JSON and a failure the form code/field: message, so one string
  // comparison serves for both.
  return r ? base::ToJSON(*r) : said(r.error());
}

void sh(const std::string& command) {
  // The parentheses put the whole command into a subshell, so the redirection covers each part of
  // an && chain. ASSERT returns from sh alone; a caller that must stop has to check
  // HasFatalFailure itself, as SetUp does.
  ASSERT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
}

// The uids 4411 and 4412 are repeated as literals in the chown commands of the tests, so a change
// here has to be made there too.
constexpr TestUser kA{"kvgito01", 4411}, kB{"kvgito02", 4412}, kServer{"kvgitsv1", 4413};

// git http-backend behind TLS on 127.0.0.1, with basic authentication when
// `login` is set; `redirect` answers every request with a redirect there.
class GitHttps {
 public:
  // The certificate and key lie beside the CA file, so certs_ has to exist before the server is
  // made. The handler captures this, which ties the object to its address while the server runs.
  explicit GitHttps(std::string projectRoot) : root_(std::move(projectRoot)) {
    const std::string dir = base::DirOf(certs_.caFile());
    server_ = std::make_unique<testing::TlsLoopback>(dir + "/cert.pem", dir + "/key.pem",
                                                     [this](SSL* ssl, int) { exchange(ssl); }, 10);
  }
  std::string caFile() const { return certs_.caFile(); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // Keeps the complete header value a client must send, so exchange can compare plain strings:
  // user "u" with password "p" gives "Basic dTpw". An empty user turns the login off.
  void require(std::string user, std::string password) {
    std::lock_guard l(mu_);
    login_ = user.empty() ? "" : "Basic " + base::Base64(user + ":" + password);
  }
  // The request's target is appended to this address, so it is given without a path. An empty
  // string turns redirecting off.
  void redirect(std::string to) {
    std::lock_guard l(mu_);
    redirect_ = std::move(to);
  }
  // "GET /site.git/info/refs auth" (or "noauth"), in order.
  std::vector<std::string> seen() {
    // Hands out a copy made under the lock, because exchange may be adding entries at the same
    // time.
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Searches a lower-cased copy, since header names ignore case, but cuts the value from the
  // original, since values such as base64 do not. The CR LF in the search keeps a name from
  // matching inside another one, so head needs a line or a CR LF before its first header. A
  // missing header gives an empty string.
  static std::string header(const std::string& head, std::string name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips CR LF, the name and the colon: a four-letter name found at 10 has its value from 17.
    // If no CR LF follows, end is npos and the value runs to the end of head.
    size_t start = at + name.size() + 3, end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  // Serves a single request: reads head and body, records the request, then answers with the
  // redirect, a 401 or what git http-backend produced. A connection that ends before the head is
  // complete is dropped without a record.
  void exchange(SSL* ssl) {
    std::string in;
    char buf[65536];
    // A read can end anywhere, even inside the blank line, so the whole buffer is searched again
    // after each one. What was read past the blank line is the start of the body.
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t bodyAt = in.find("\r\n\r\n") + 4;
    // Two of the four separator bytes stay in head, so its last header still ends in CR LF. For
    // "GET / HTTP/1.1" and a blank line the separator is at 14, bodyAt is 18 and head has 16
    // bytes.
    std::string head = in.substr(0, bodyAt - 2), body = in.substr(bodyAt);
    auto more = [&] {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
      return true;
    };
    if (std::string len = header(head, "Content-Length"); !len.empty()) {
      while (body.size() < std::stoul(len) && more()) {}
    } else if (header(head, "Transfer-Encoding") == "chunked") {
      // Reads up to the chunk of size zero that ends the body. With no chunk before it, that zero
      // stands at the very start without a CR LF in front, which the second test covers.
      while (body.find("\r\n0\r\n\r\n") == std::string::npos && !body.starts_with("0\r\n") && more()) {}
      std::string plain;
      // Each round reads a size line in hexadecimal, copies that many bytes and steps over the CR
      // LF after them. With a first chunk "4", "abcd", at moves from 0 to 9, where the next size
      // line begins.
      for (size_t at = 0;;) {
        size_t eol = body.find("\r\n", at);
        size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (n == 0) break;
        plain += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
      }
      // The backend gets the body in one piece, so the CONTENT_LENGTH set further down has to
      // count the decoded bytes and not the chunk framing.
      body = plain;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1);
    target = target.substr(0, target.find(' '));
    const std::string auth = header(head, "Authorization");
    std::string login, redirect;
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is chosen, so refused and redirected requests are listed too.
      // The query is cut off, and of the Authorization header it is noted merely whether there was
      // one.
      seen_.push_back(method + " " + target.substr(0, target.find('?')) + (auth.empty() ? " noauth" : " auth"));
      // Copied while the lock is held, so that the backend can run without it.
      login = login_;
      redirect = redirect_;
    }
    std::string out;
    // Comes before the login check, so a request is redirected whether or not it carries
    // credentials.
    if (!redirect.empty()) {
      out = "HTTP/1.1 302 Found\r\nLocation: " + redirect + target + "\r\nContent-Length: 0\r\n\r\n";
    } else if (!login.empty() && auth != login) {
      // The Basic challenge is what makes git look for credentials and ask again, so a noauth
      // entry can stand in the list before the auth entry for the same target.
      out = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\n\r\n";
    } else {
      size_t q = target.find('?');
      // The CGI variables through which http-backend learns about the request. GIT_HTTP_EXPORT_ALL
      // serves repositories that have no git-daemon-export-ok file, and GIT_PROTOCOL passes on the
      // protocol version the client asked for.
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GIT_PROJECT_ROOT=" + root_, "GIT_HTTP_EXPORT_ALL=1",
                                      "REQUEST_METHOD=" + method,
                                      "PATH_INFO=" + target.substr(0, q),
                                      "QUERY_STRING=" + (q == std::string::npos ? "" : target.substr(q + 1)),
                                      "CONTENT_TYPE=" + header(head, "Content-Type"),
                                      "CONTENT_LENGTH=" + std::to_string(body.size()),
                                      "HTTP_CONTENT_ENCODING=" + header(head, "Content-Encoding"),
                                      "GIT_PROTOCOL=" + header(head, "Git-Protocol"), "REMOTE_USER=x",
                                      "REMOTE_ADDR=127.0.0.1"};
      // The repositories belong to kvgitsv1 while the backend runs as the test's own user, and git
      // refuses a repository of another owner unless safe.directory allows it.
      sys::Completed cgi = sys::Execute(sys::Command{.program = "git",
                                                     .args = {"-c", "safe.directory=*", "http-backend"},
                                                     .env = env,
                                                     .input = body,
                                                     .out = sys::Stream::Capture,
                                                     .err = sys::Stream::Capture});
      std::string& o = cgi.out;
      // A blank line separates the backend's headers from its body; skip is the length of that
      // separator, four bytes with CR LF and two with bare line feeds.
      size_t split = o.find("\r\n\r\n"), skip = 4;
      // The comma joins both assignments into one statement, so skip changes together with split
      // and not on its own.
      if (split == std::string::npos) split = o.find("\n\n"), skip = 2;
      std::string cgiHead = o.substr(0, split), status = "200 OK";
      // CGI reports a status other than 200 in a Status header, without which the answer is 200
      // OK. The CR LF put in front lets header() find it on the first line as well.
      if (std::string s = header("\r\n" + cgiHead, "Status"); !s.empty()) status = s;
      out = "HTTP/1.1 " + status + "\r\n" + cgiHead + "\r\nContent-Length: " +
            std::to_string(o.size() - split - skip) + "\r\nConnection: close\r\n\r\n" + o.substr(split + skip);
    }
    for (size_t sent = 0; sent < out.size();) {
      int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  testing::HttpsFiles certs_;  // the test CA and the server's certificate
  std::string root_;
  std::mutex mu_;  // guards login_, redirect_, seen_
  std::string login_, redirect_;
  std::vector<std::string> seen_;
  std::unique_ptr<testing::TlsLoopback> server_;  // last: gone first, while what it serves from is there
};

class GitOps : public testing::WorkerProcTest {
 protected:
  static inline std::string repos;  // bare repositories, served over https and ssh
  // Made once for the suite, after the private node has been entered. It stays null when that did
  // not work, which the delete at the end allows.
  static inline GitHttps* https = nullptr;

  static void SetUpTestSuite() {
    if (!EnterNodeWith({kA, kB, kServer})) return;
    repos = homeOf(kServer) + "/srv";
    https = new GitHttps(repos);
    // git in the workers trusts the system bundle alone: here, the test CA.
    testing::WriteFile("/etc/ssl/certs/ca-certificates.crt", testing::ReadFile(https->caFile()));
  }
  static void TearDownTestSuite() {
    delete https;
    https = nullptr;
  }

  void SetUp() override {
    WorkerProcTest::SetUp();
    // A skip or a fatal failure in the base class returns from that call alone, so this one has to
    // stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The two hosting accounts get an active account record. kServer gets none: it is a plain
    // system user that owns the served repositories.
    for (const TestUser& u : {kA, kB})
      testing::WriteFile(base::Sprintf("/etc/kelvra/accounts/%s.yaml", u.name),
                         base::Sprintf("username: %s\nstate: active\n", u.name));
    testing::WriteFile("/etc/kelvra/node.yaml", "roles: [web]\n");

    // The served repositories: site (main with two commits, a tag v1 and a
    // branch next), and empty (no commits at all).
    const std::string g = "git -c user.name=Dev -c user.email=dev@example.com -c init.defaultBranch=main";
    const std::string work = repos + "/work";
    // The branch next is made after the second commit, so main and next both name Two and v1 names
    // One. A copy of either branch therefore has "two" in index.html.
    sh("mkdir -p " + work + " && cd " + work + " && " + g + " init -q && echo one > index.html && " + g +
       " add . && " + g + " commit -qm One && " + g + " tag v1 && echo two > index.html && " + g +
       " commit -qam Two && " + g + " branch next && " + g + " clone -q --bare " + work + " " + repos +
       "/site.git && " + g + " init -q --bare " + repos + "/empty.git");
    // The commands above ran as root. Over SSH the repositories are read as kvgitsv1, and git
    // there would refuse a repository owned by somebody else.
    sh("chown -R " + std::to_string(kServer.uid) + ":" + std::to_string(kServer.uid) + " " + homeOf(kServer));
    if (HasFatalFailure()) return;
    // Starts each test with a new context whose callbacks append to this fixture object, so
    // messages of one test do not show up in another.
    opreg::Ctx fresh;
    fresh.Log = [this](std::string_view l) { logs.emplace_back(l); };
    fresh.Warn = [this](std::string_view w) { warnings.emplace_back(w); };
    ctx = fresh;
  }
  // Everything that was said and stored, for a secret to be looked for.
  std::string everything() {
    std::string all = testing::ReadFile(paths::At(kGitRegistryPath));
    for (const auto& l : logs) all += l + "\n";
    for (const auto& w : warnings) all += w + "\n";
    return all;
  }

  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
};

// Takes two repositories through their whole life in order. The site is cloned, fetched, pulled
// and switched to a detached origin/next; fresh is made, forgotten and adopted again. The first
// clone has blanks around its remote, and the expected record holds the remote without them.
TEST_F(GitOps, LifecycleOverHttps) {
  const std::string a = kA.name, home = homeOf(kA);
  const std::string site = https->url("/site.git");
  struct Case {
    std::string what;
    // Called when the table is walked and not when it is built, so each case sees what the cases
    // before it left behind.
    std::function<std::string()> run;
    std::string want;  // the answer starts with this
  } cases[] = {
      {"clone", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "site", .Remote = " " + site + " "})); },
       R"({"account":"kvgito01","name":"site","message":"cloned )" + site +
           R"(","repo":{"name":"site","account":"kvgito01","path":"/home/kvgito01/repos/site","rel":"repos/site",)"
           R"("remote":")" + site + R"(","branch":"main","source":"clone","created_at":")"},
      {"the name again", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "site", .Remote = site, .Path = "x"})); },
       R"(already_exists/name: kvgito01 already has a repository called "site")"},
      {"into a hidden file's directory",
       [&] {
         // One hidden file is all there is, so a check that passed over dot files would clone into
         // this directory. The chown lets the worker, which runs as the account, open it.
         testing::WriteFile(home + "/busy/.hidden", "x");
         sh("chown -R 4411:4411 " + home + "/busy");
         return answer(gitClone(ctx, {.Account = a, .Name = "busy", .Remote = site, .Path = "busy"}));
       },
       "path_in_use/path: busy already has something in it; clone into a new directory"},
      {"into the home", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "h", .Remote = site, .Path = "."})); },
       "path_in_use/path: . already has something in it; clone into a new directory"},
      {"out of the home", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "o", .Remote = site, .Path = "../kvgito02/x"})); },
       R"(invalid_path/path: "../kvgito02/x" leaves your home directory)"},
      {"no such repository",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "nope", .Remote = https->url("/nope.git")})); },
       "clone_failed/: cloning " + https->url("/nope.git") + ": "},
      {"nothing left of it", [&] { return std::to_string(fs::exists(home + "/repos/nope")); }, "0"},
      {"an empty remote",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "empty", .Remote = https->url("/empty.git")})); },
       "clone_failed/: writing out the working copy of " + https->url("/empty.git") + ": "},
      {"nothing left of that", [&] { return std::to_string(fs::exists(home + "/repos/empty")); }, "0"},
      {"a file stays",
       [&] {
         // A plain file has no entries, so clone's own check lets it through and git is the one to
         // fail. The clean-up must then leave it alone, which reading its content afterwards
         // shows.
         testing::WriteFile(home + "/afile", "mine");
         sh("chown 4411:4411 " + home + "/afile");
         std::string r = answer(gitClone(ctx, {.Account = a, .Name = "afile", .Remote = site, .Path = "afile"}));
         // Cut at the first colon, which leaves "clone_failed/", so the wording of git's own
         // message does not matter.
         return r.substr(0, r.find(':')) + " " + testing::ReadFile(home + "/afile");
       },
       "clone_failed/ mine"},
      // git 2.39 asks a protocol v2 server for branches alone under --no-tags,
      // so a tag as the branch is not found; the clone leaves nothing.
      {"a tag", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "tagged", .Remote = site, .Branch = "v1"})); },
       "clone_failed/: cloning " + site + ": fatal: Remote branch v1 not found in upstream origin"},
      {"nothing of the tag", [&] { return std::to_string(fs::exists(home + "/repos/tagged")); }, "0"},
      {"a branch", [&] {
         // Searches the middle of the answer for the branch. On a mismatch the whole answer is
         // returned, so the failure shows what came back.
         std::string r = answer(gitClone(ctx, {.Account = a, .Name = "nextcopy", .Remote = site, .Branch = "next"}));
         return r.find(R"("branch":"next","source":"clone")") != std::string::npos ? "next" : r;
       },
       "next"},
      {"init", [&] { return answer(gitInit(ctx, {.Account = a, .Name = "fresh"})); },
       R"({"account":"kvgito01","name":"fresh","message":"created an empty repository on branch main","repo":{"name":"fresh","account":"kvgito01","path":"/home/kvgito01/repos/fresh","rel":"repos/fresh","source":"init",)"},
      {"init over a repository", [&] { return answer(gitInit(ctx, {.Account = a, .Name = "again", .Path = "repos/site"})); },
       "path_in_use/path: repos/site is already a repository"},
      {"adopt it twice", [&] { return answer(gitAdopt(ctx, {.Account = a, .Name = "twice", .Path = "./repos/site"})); },
       R"(already_exists/path: ./repos/site is already managed as "site")"},
      {"adopt no repository", [&] { return answer(gitAdopt(ctx, {.Account = a, .Name = "plain", .Path = "busy"})); },
       "not_a_repository/path: busy has no .git in it, so it is not a repository"},
      {"adopt without a path", [&] { return answer(gitAdopt(ctx, {.Account = a, .Name = "plain", .Path = " "})); },
       "parameter_required/path: name the directory the checkout is in"},
      {"fetch", [&] { return answer(gitFetch(ctx, {.Account = a, .Name = "site"})); },
       R"({"account":"kvgito01","name":"site","message":"fetched")"},
      {"fetch without a remote", [&] { return answer(gitFetch(ctx, {.Account = a, .Name = "fresh"})); },
       R"(no_remote/name: "fresh" has no remote to fetch from)"},
      {"pull", [&] { return answer(gitPull(ctx, {.Account = a, .Name = "site"})); },
       R"({"account":"kvgito01","name":"site","message":"brought up to date")"},
      {"checkout a dirty copy",
       [&] {
         // One untracked file makes the copy dirty. The later switch with discard goes to
         // origin/next, a remote-tracking name, which detaches HEAD; that is why the pull after it
         // cannot fast-forward.
         testing::WriteFile(home + "/repos/site/new.txt", "x");
         return answer(gitCheckout(ctx, {.Account = a, .Name = "site", .Ref = "next"}));
       },
       "working_tree_dirty/: repos/site has changes that are not committed; switching would throw them away. Commit "
       "them over SSH, or ask again with discard"},
      {"checkout a bad ref", [&] { return answer(gitCheckout(ctx, {.Account = a, .Name = "site", .Ref = "a..b"})); },
       R"(invalid_parameter/ref: "a..b" is not a branch, tag or commit name)"},
      {"checkout a blank ref", [&] { return answer(gitCheckout(ctx, {.Account = a, .Name = "site", .Ref = "  "})); },
       "parameter_required/ref: name the branch, tag or commit to switch to"},
      {"checkout with discard",
       [&] { return answer(gitCheckout(ctx, {.Account = a, .Name = "site", .Ref = "origin/next", .Discard = true})); },
       R"({"account":"kvgito01","name":"site","message":"switched to origin/next")"},
      {"pull when detached", [&] { return answer(gitPull(ctx, {.Account = a, .Name = "site"})); },
       "not_fast_forward/: repos/site cannot be brought up to date without a merge"},
      {"remove unconfirmed", [&] { return answer(gitRemove(ctx, {.Account = a, .Name = "../x"})); },
       R"(confirmation_required/confirm: this deletes the working copy of "../x" and anything committed only there; repeat with confirm)"},
      {"remove", [&] { return answer(gitRemove(ctx, {.Account = a, .Name = "nextcopy", .Confirm = true})); },
       R"({"account":"kvgito01","name":"nextcopy","message":"removed the checkout at repos/nextcopy"})"},
      {"gone", [&] { return std::to_string(fs::exists(home + "/repos/nextcopy")); }, "0"},
      {"forget", [&] { return answer(gitForget(ctx, {.Account = a, .Name = "fresh"})); },
       R"({"account":"kvgito01","name":"fresh","message":"fresh is no longer managed; its files are untouched"})"},
      {"forget again", [&] { return answer(gitForget(ctx, {.Account = a, .Name = "fresh"})); },
       R"(not_found/name: kvgito01 has no repository called "fresh")"},
      {"adopt what was forgotten", [&] { return answer(gitAdopt(ctx, {.Account = a, .Name = "fresh", .Path = "repos/fresh"})); },
       R"({"account":"kvgito01","name":"fresh","message":"adopted the checkout at repos/fresh","repo":{"name":"fresh","account":"kvgito01","path":"/home/kvgito01/repos/fresh","rel":"repos/fresh","source":"adopt",)"},
  };
  // EXPECT goes on after a mismatch, so one broken case can bring down later ones that build on
  // it; the first failure is the one to read. Comparing beginnings leaves room for time stamps and
  // git's own text.
  for (const Case& c : cases) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  struct stat st {};
  ASSERT_EQ(::stat((home + "/repos").c_str(), &st), 0);
  // This is the mode the worker gives to parent directories it creates, here repos, and the owner
  // shows that it ran as the account and not as root.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kA.uid);
  EXPECT_THAT(logs, ::testing::Contains("kvgito01: cloned " + site));
  auto reg = LoadGitRegistry();
  ASSERT_TRUE(reg);
  std::vector<std::string> names;
  // Two entries remain, as nextcopy was removed and the failed clones filed nothing. The source of
  // fresh is adopt although init made it, because forgetting dropped the first entry, and it comes
  // first although it was filed last.
  for (const GitRepo& r : reg->ReposOf(a)) names.push_back(r.Name + ":" + r.Source);
  EXPECT_THAT(names, ::testing::ElementsAre("fresh:adopt", "site:clone"));
}

// Protection, deployments, the home as a repository and adopted origins.
TEST_F(GitOps, GuardsOnRemoveAdoptAndCheckout) {
  const std::string b = kB.name, home = homeOf(kB);
  const std::string site = https->url("/site.git");
  ASSERT_TRUE(gitClone(ctx, {.Account = b, .Name = "guarded", .Remote = site}));
  // The update returns an error, which is true when something went wrong, so ASSERT_FALSE here
  // means that it succeeded.
  ASSERT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> {
    r.Repo(b, "guarded")->SetProtected({"main", "release"});
    return true;
  }));
  // A checked-out working copy with a local commit and a change.
  const std::string g = "git -c safe.directory=* -c user.name=Dev -c user.email=dev@example.com -C " + home + "/repos/guarded";
  // Root's git writes files owned by root, so the tree is handed back to uid 4412; otherwise the
  // worker could not change it.
  sh(g + " commit -q --allow-empty -m Local && echo x > " + home + "/repos/guarded/index.html && chown -R 4412:4412 " +
     home + "/repos");
  // An adopted checkout whose origin carries a password, on a detached HEAD.
  sh("mkdir -p " + home + "/co && cd " + home + "/co && git init -q && git -c user.name=D -c user.email=d@e commit -q "
     "--allow-empty -m One && git checkout -q --detach && git remote add origin ssh://bot:pw@127.0.0.1/x.git && "
     "chown -R 4412:4412 " + home + "/co");
  // Files a record without writing a token at its path. That is enough for the case with the SSH
  // origin, which is refused for its transport.
  ASSERT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> {
    r.PutToken({.Label = "tok", .Account = b, .Host = "127.0.0.1", .Path = home + "/t"});
    return true;
  }));
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"remove a protected one", [&] { return answer(gitRemove(ctx, {.Account = b, .Name = "guarded", .Confirm = true})); },
       "branch_protected/name: guarded protects main, release, and removing the working copy would take those "
       "branches with it. Take the protection off first if that is what you mean"},
      {"discard on a protected branch",
       [&] { return answer(gitCheckout(ctx, {.Account = b, .Name = "guarded", .Ref = "next", .Discard = true})); },
       "branch_protected/: main is a protected branch of repos/guarded, and throwing away work that is not committed "
       "cannot be undone"},
      {"the change stays", [&] { return testing::ReadFile(home + "/repos/guarded/index.html"); }, "x\n"},
      {"pull when detached",
       [&] {
         // Forcing the detached checkout throws the change to index.html away and leaves main.
         // HEAD then follows no upstream, so the pull fails at the merge.
         sh(g + " checkout -q --detach -f && chown -R 4412:4412 " + home + "/repos");
         return answer(gitPull(ctx, {.Account = b, .Name = "guarded"}));
       },
       "not_fast_forward/: repos/guarded cannot be brought up to date without a merge: the branch here has commits "
       "the remote does not. Publish from the remote's branch, or resolve it over SSH — "},
      {"adopt with a token, SSH origin", [&] { return answer(gitAdopt(ctx, {.Account = b, .Name = "co", .Path = "co", .Token = "tok"})); },
       "token_wrong_transport/token: that remote is reached over SSH"},
      {"adopt detached", [&] { return answer(gitAdopt(ctx, {.Account = b, .Name = "co", .Path = "co"})); },
       R"({"account":"kvgito02","name":"co","message":"adopted the checkout at co","repo":{"name":"co","account":"kvgito02","path":"/home/kvgito02/co","rel":"co","remote":"ssh://***@127.0.0.1/x.git","source":"adopt",)"},
      {"adopt the home",
       [&] {
         // Makes the home itself a repository, which may be adopted and is recorded with an empty
         // rel. Removing it has to be refused, as that would delete the account's whole home;
         // forgetting it drops the entry alone.
         sh("cd " + home + " && git init -q && chown -R 4412:4412 " + home + "/.git");
         return answer(gitAdopt(ctx, {.Account = b, .Name = "home", .Path = "."}));
       },
       R"({"account":"kvgito02","name":"home","message":"adopted the checkout at .","repo":{"name":"home","account":"kvgito02","path":"/home/kvgito02","rel":"",)"},
      {"remove the home", [&] { return answer(gitRemove(ctx, {.Account = b, .Name = "home", .Confirm = true})); },
       "invalid_path/path: the home directory itself is not a repository"},
      {"forget the home", [&] { return answer(gitForget(ctx, {.Account = b, .Name = "home"})); },
       R"({"account":"kvgito02","name":"home","message":"home is no longer managed; its files are untouched"})"},
      {"remove a deploying one",
       [&] {
         // EXPECT is needed here because ASSERT returns without a value and this lambda returns a
         // string. With the protection cleared the removal goes through, and the deploy root makes
         // its message speak of the releases, which lie outside the checkout.
         EXPECT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> {
           r.Repo(b, "guarded")->Protected.clear();
           r.Repo(b, "guarded")->Deploy = GitDeploy{.Root = home + "/releases/guarded", .Keep = 3};
           return true;
         }));
         return answer(gitRemove(ctx, {.Account = b, .Name = "guarded", .Confirm = true}));
       },
       R"({"account":"kvgito02","name":"guarded","message":"removed the checkout at repos/guarded; the releases in /home/kvgito02/releases/guarded are still there and still serving"})"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  ::unlink((home + "/.git").c_str());
  // Left in place, this repository would be found by any git command run further down in the home,
  // because git looks for .git upwards through the parents.
  sh("rm -rf " + home + "/.git");
}

// Follows one access token from its storing to its removal. It has to work for its own host over
// https and be refused for another host, for SSH, for plain http and beside a deploy key.
TEST_F(GitOps, TokensNeverLeaveOverPlainText) {
  const std::string a = kB.name, home = homeOf(kB);
  // A shell would expand the $ and stumble over the quote, so finding the value unchanged in the
  // credential file shows that it was carried over literally.
  const std::string secret = "glpat-Very$ecret'Token";
  https->require("bot", secret);
  auto added = gitTokenAdd(ctx, {.Account = a, .Label = "forge", .Host = " 127.0.0.1 ", .Username = " bot ",
                                 .Secret = secret});
  ASSERT_TRUE(added) << said(added.error());
  EXPECT_THAT(base::ToJSON(added->Token), ::testing::HasSubstr(R"("created_at":")"));
  EXPECT_EQ(base::ToJSON(*added).find(secret), std::string::npos);
  EXPECT_THAT(base::ToJSON(*added), ::testing::HasSubstr(R"("label":"forge","host":"127.0.0.1","username":"bot")"));
  EXPECT_THAT(base::ToJSON(*added), ::testing::HasSubstr(R"("used_by":[],"present":true)"));
  const std::string cred = home + "/.kelvra-git/tokens/forge.cred";
  // The key=value lines and the closing blank line are the form git's credential protocol uses.
  // The user name is stored without the blanks it was given with.
  EXPECT_EQ(testing::ReadFile(cred), "username=bot\npassword=" + secret + "\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(cred.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kB.uid);
  // Adding a token also puts the credential helper next to the token directory, and its content
  // has to match the constant exactly.
  EXPECT_EQ(testing::ReadFile(home + "/.kelvra-git/credential-helper"), kCredHelper);

  const std::string site = https->url("/site.git");
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"without the token", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "anon", .Remote = site})); },
       "clone_failed/: cloning " + site + ": "},
      {"another host",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "x", .Remote = "https://git.example.com/site.git", .Token = "forge"})); },
       R"(token_host_mismatch/token: the access token "forge" was stored for 127.0.0.1 and this remote is git.example.com; a credential is not sent to a server it was not minted for)"},
      {"an SSH remote",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "x", .Remote = "git@127.0.0.1:site.git", .Token = "forge"})); },
       "token_wrong_transport/token: that remote is reached over SSH, which uses a deploy key rather than an access token"},
      {"plain http",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "x", .Remote = "http://127.0.0.1/site.git", .Token = "forge"})); },
       "token_wrong_transport/token: that remote is reached over plain http, which would send the access token "
       "unencrypted; use https"},
      {"a key and a token",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "x", .Remote = site, .Key = "k", .Token = "forge"})); },
       "invalid_parameter/token: a repository authenticates with a deploy key or with an access token, not with both"},
      {"no such token", [&] { return answer(gitClone(ctx, {.Account = a, .Name = "x", .Remote = site, .Token = "other"})); },
       R"(not_found/token: kvgito02 has no access token called "other")"},
      {"with the token",
       [&] { return answer(gitClone(ctx, {.Account = a, .Name = "site", .Remote = site, .Token = "forge"})); },
       R"({"account":"kvgito02","name":"site","message":"cloned )"},
      {"fetch with it", [&] { return answer(gitFetch(ctx, {.Account = a, .Name = "site"})); },
       R"({"account":"kvgito02","name":"site","message":"fetched")"},
      {"the token in use", [&] { return answer(gitTokenRemove(ctx, {.Account = a, .Label = "forge"})); },
       "in_use/label: forge is what site authenticates with; removing it stops those fetches — repeat with force to "
       "do it anyway"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  auto seen = https->seen();
  // The server saw credentials both on the listing of refs and on the request for the pack, so the
  // successful clone did use the token and was not let in without one.
  EXPECT_THAT(seen, ::testing::Contains("GET /site.git/info/refs auth"));
  EXPECT_THAT(seen, ::testing::Contains("POST /site.git/git-upload-pack auth"));

  // An https remote that sends git on to plain http: with a token in force
  // nothing goes there, so no credential can follow.
  testing::LoopbackServer plain("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\n\r\n");
  // From now on each request is sent on to the plain http address. The fetch has to fail, and the
  // plain server must not see even a request without credentials.
  https->redirect("http://" + plain.address());
  std::string redirected = answer(gitFetch(ctx, {.Account = a, .Name = "site"}));
  // Turned off before the checks, since the server is shared by the suite and a failed check
  // should not leave it redirecting.
  https->redirect("");
  EXPECT_THAT(redirected, ::testing::StartsWith("fetch_failed/: fetching from the remote of repos/site: "));
  EXPECT_THAT(plain.requests(), ::testing::IsEmpty());

  // The secret is in no record, log line, warning or result.
  EXPECT_EQ(everything().find(secret), std::string::npos) << everything();
  // The secret also travels as base64 of user and password in the header, a form the plain search
  // above would miss.
  EXPECT_EQ(everything().find(base::Base64("bot:" + secret)), std::string::npos);

  // Force is required because site still authenticates with this token, as the last case of the
  // table showed.
  auto removed = gitTokenRemove(ctx, {.Account = a, .Label = "forge", .Force = true});
  ASSERT_TRUE(removed) << said(removed.error());
  EXPECT_EQ(base::ToJSON(*removed), R"({"account":"kvgito02","name":"","message":"removed the access token forge"})");
  EXPECT_FALSE(fs::exists(cred));
  auto reg = LoadGitRegistry();
  ASSERT_TRUE(reg);
  // Removing a token clears its label from the repositories that used it, so no entry goes on
  // naming a credential that is gone.
  EXPECT_EQ(reg->Repo(a, "site")->Token, "");
  EXPECT_EQ(reg->Token(a, "forge"), nullptr);
  // Takes the login off the shared server again, so later requests to it are not asked for this
  // token.
  https->require("", "");
}

// Covers the bounds of the token fields, the redacting of the secret and the reading of it from a
// file. A secret of 4096 characters passes and one of 4097 is refused; a host is stored in lower
// case, and a host with a port is refused.
TEST_F(GitOps, TokenChecksAndCommandLine) {
  struct Case {
    GitTokenParams p;
    std::string want;
  } cases[] = {
      {{.Label = "t", .Host = "h", .SecretFile = "x"}, "invalid_parameter/secret_file: secret_file is a command-line convenience"},
      {{.Label = "-t", .Host = "h"}, R"(invalid_parameter/label: "-t" is not a label)"},
      {{.Label = "t", .Host = " "}, "parameter_required/host: say which server this token is for, for example github.com"},
      {{.Label = "t", .Host = "h:443"}, R"(invalid_parameter/host: "h:443" is not a host name)"},
      {{.Label = "t", .Host = "h", .Username = "u", .Secret = "   "}, "parameter_required/secret: give the token itself"},
      {{.Label = "t", .Host = "h", .Username = "u", .Secret = std::string(4097, 'x')},
       "invalid_parameter/secret: that is longer than any access token (4097 characters)"},
      {{.Label = "t", .Host = "h", .Username = "u", .Secret = "a\nb"}, "invalid_parameter/secret: an access token is a single line"},
      {{.Label = "t", .Host = "h", .Username = " ", .Secret = "s"},
       "parameter_required/username: say which user name this token travels with"},
      {{.Label = "t4096", .Host = "H.Example.COM", .Username = "u", .Secret = std::string(4096, 'x')},
       R"({"account":"kvgito01","token":{"label":"t4096","host":"h.example.com","username":"u",)"},
  };
  // Walks over copies, because the account is filled in here and not in the rows.
  for (Case c : cases) {
    c.p.Account = kA.name;
    EXPECT_THAT(answer(gitTokenAdd(ctx, c.p)), ::testing::StartsWith(c.want)) << c.p.Label;
  }

  // Task records and logs keep the parameters only in their redacted form.
  opreg::ResetRegistryForTesting();
  // The registry of operations is shared by the process. It is emptied before this call and again
  // after the lookup, so the entries made here do not stay for other tests.
  registerGit();
  const opreg::Op* op = opreg::Lookup("git.token.add");
  ASSERT_NE(op, nullptr);
  auto shown = cli::RedactedParams(*op, base::Any::Of(GitTokenParams{.Label = "t", .Secret = "hunter2"}));
  ASSERT_TRUE(shown);
  EXPECT_EQ(base::ToJSON(shown->at("secret")), R"("***")");
  opreg::ResetRegistryForTesting();

  testing::TempDir tmp;
  // Line ends are stripped from the end, in either form, but a blank before them stays: this
  // content is read as "abc " with its space.
  testing::WriteFile(tmp.path() + "/tok", "abc \r\n\n\r\n");
  auto read = gitTokenCLIInput(base::Any::Of(GitTokenParams{.SecretFile = tmp.path() + "/tok"}));
  ASSERT_TRUE(read) << said(read.error());
  EXPECT_EQ(read->Get<GitTokenParams>()->Secret, "abc ");
  // Has to be cleared once the secret is read, because gitTokenAdd refuses a request that still
  // names a secret_file.
  EXPECT_EQ(read->Get<GitTokenParams>()->SecretFile, "");
  testing::WriteFile(tmp.path() + "/blank", "\n\n");
  EXPECT_THAT(said(gitTokenCLIInput(base::Any::Of(GitTokenParams{.SecretFile = tmp.path() + "/blank"})).error()),
              ::testing::StartsWith("parameter_required/secret: give the token on stdin or with --file: kelvctl git token add "));
  EXPECT_THAT(said(gitTokenCLIInput(base::Any::Of(GitTokenParams{.SecretFile = tmp.path() + "/none"})).error()),
              ::testing::StartsWith("not_found/secret_file: "));
}

// A throwaway sshd on loopback serving the bare repositories as kvgitsv1,
// accepting the one public key it is given.
class Sshd {
 public:
  // Writes the accepted public key and then starts the server through newHostKey, so it is ready
  // for connections when the constructor returns.
  Sshd(const std::string& dir, const std::string& authorized) : dir_(dir) {
    testing::WriteFile(dir_ + "/authorized_keys", authorized);
    // sshd reads it as the served user.
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ + "/authorized_keys").c_str(), 0644);
    ::mkdir("/run/sshd", 0755);
    newHostKey();
  }
  // In the test the temporary directory is declared before the server, so sshd is stopped while
  // its configuration and keys still exist.
  ~Sshd() { stop(); }
  // A fresh host key, on the same port.
  void newHostKey() {
    ::unlink((dir_ + "/hostkey").c_str());
    ::unlink((dir_ + "/hostkey.pub").c_str());
    // With the old files still there ssh-keygen would ask whether to overwrite them, which is why
    // both were unlinked first.
    sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/hostkey");
    restart();
  }
  // Ends a running server, writes the configuration and starts sshd with whatever host key lies in
  // the directory. The test calls it directly after putting the old key back.
  void restart() {
    stop();
    // The port is picked once and kept over restarts. SSH files host keys by address and port, so
    // on a new port a changed key would look like an unknown server and not like a mismatch.
    if (port_ == 0) ::close(testing::ListenLoopback(0, port_));  // a free port, released for sshd
    // StrictModes is off because the key file lies in a temporary directory instead of the user's
    // home. With passwords disabled, the one listed public key is the way in.
    testing::WriteFile(dir_ + "/sshd_config",
                       base::Sprintf("Port %d\nListenAddress 127.0.0.1\nHostKey %s/hostkey\nPidFile none\nUsePAM no\n"
                                     "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                     "AuthorizedKeysFile %s/authorized_keys\nAllowUsers kvgitsv1\nLogLevel FATAL\n",
                                     port_, dir_, dir_));
    // With -D sshd stays in the foreground, so the forked child is the server itself and stop()
    // can end and reap it. The full path is needed because sshd runs itself again for connections.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    // Makes up to 100 tries with 20 ms between them, about two seconds in all.
    for (int i = 0; i < 100; i++) {  // until it listens
      // Each try gets its own socket, because the state of a socket is unspecified after a failed
      // connect.
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(s);
      if (up) break;
      ::usleep(20000);
    }
  }
  // Takes the full path on the server, so callers put repos in front. The https address differs in
  // that its paths start at the project root.
  std::string url(const std::string& path) const {
    return "ssh://kvgitsv1@127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Does nothing when no server runs. Setting pid_ back after the wait keeps a second call, such
  // as the one from the destructor, from signalling a process that has since been given the same
  // number.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(GitOps, DeployKeysOverSsh) {
  const std::string a = kA.name, home = homeOf(kA);
  auto key = gitKeyAdd(ctx, {.Account = a, .Label = "deploy"});
  ASSERT_TRUE(key) << said(key.error());
  EXPECT_EQ(key->Key.Type, "ssh-ed25519");
  // No comment was given, so the public key ends in a default made of the account and the label,
  // and the answer carries no comment field.
  EXPECT_TRUE(key->Key.Public.ends_with(" kelvra-deploy/kvgito01/deploy")) << key->Key.Public;
  EXPECT_TRUE(key->Key.Fingerprint.starts_with("SHA256:")) << key->Key.Fingerprint;
  EXPECT_EQ(base::ToJSON(key->Key).find("comment"), std::string::npos);
  EXPECT_THAT(logs, ::testing::Contains("add this public key as a deploy key at the hosting provider; the private half "
                                        "stays on this machine"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.kelvra-git/keys/deploy").c_str(), &st), 0);
  // SSH refuses to use a private key that others can read, so 0600 is needed for the key to work
  // at all.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home + "/.kelvra-git/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kA.uid);

  testing::TempDir tmp;
  // The server accepts the key just made and no other, so a clone that succeeds must have offered
  // it.
  Sshd sshd(tmp.path(), key->Key.Public + "\n");
  const std::string remote = sshd.url(repos + "/site.git");
  auto cloned = gitClone(ctx, {.Account = a, .Name = "viassh", .Remote = remote, .Key = "deploy"});
  ASSERT_TRUE(cloned) << said(cloned.error());
  // This was the first contact with the server. The key it showed is filed with the repository,
  // and later fetches are held against the recorded one.
  const std::string filed = cloned->Repo->HostKey;
  EXPECT_TRUE(filed.starts_with("SHA256:")) << filed;
  auto reg = LoadGitRegistry();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Repo(a, "viassh")->HostKey, filed);
  // For a port other than 22 SSH writes the host as an address in brackets followed by the port,
  // which is what is searched for.
  EXPECT_NE(testing::ReadFile(home + "/.kelvra-git/keys/deploy.known_hosts").find("[127.0.0.1]:"), std::string::npos);

  // Strict checking now: the known host passes.
  EXPECT_THAT(answer(gitFetch(ctx, {.Account = a, .Name = "viassh"})), ::testing::HasSubstr(R"("message":"fetched")"));
  // Without a key the clone goes on with a warning, and SSH has no identity to offer.
  warnings.clear();
  EXPECT_THAT(answer(gitClone(ctx, {.Account = a, .Name = "nokey", .Remote = remote})),
              ::testing::StartsWith("clone_failed/: cloning " + remote + ": "));
  EXPECT_THAT(warnings, ::testing::Contains("warning: no deploy key was named, so this clone can only reach a "
                                            "repository that is public to anyone with SSH access to 127.0.0.1"));

  // The server's host key changes: the fetch is refused, the filed key
  // stays, and with the old key back the same fetch passes again.
  const std::string known = testing::ReadFile(home + "/.kelvra-git/keys/deploy.known_hosts");
  // Saved under other names, because newHostKey deletes the current pair before it makes another.
  fs::copy_file(tmp.path() + "/hostkey", tmp.path() + "/old");
  fs::copy_file(tmp.path() + "/hostkey.pub", tmp.path() + "/old.pub");
  sshd.newHostKey();
  EXPECT_THAT(answer(gitFetch(ctx, {.Account = a, .Name = "viassh"})),
              ::testing::StartsWith("fetch_failed/: fetching from the remote of repos/viassh: "));
  // Loaded afresh, so that the comparison sees what the refused fetch left in the registry and not
  // the earlier snapshot.
  reg = LoadGitRegistry();
  EXPECT_EQ(reg->Repo(a, "viassh")->HostKey, filed);
  EXPECT_EQ(testing::ReadFile(home + "/.kelvra-git/keys/deploy.known_hosts"), known);
  // A new pair now lies under these names, and copy_file fails on an existing target unless it is
  // told to overwrite.
  fs::copy_file(tmp.path() + "/old", tmp.path() + "/hostkey", fs::copy_options::overwrite_existing);
  fs::copy_file(tmp.path() + "/old.pub", tmp.path() + "/hostkey.pub", fs::copy_options::overwrite_existing);
  // Calls restart and not newHostKey, which would throw away the pair just put back.
  sshd.restart();
  EXPECT_THAT(answer(gitFetch(ctx, {.Account = a, .Name = "viassh"})), ::testing::HasSubstr(R"("message":"fetched")"));

  // Keys in use, their removal, and the files it takes.
  GitRepo api = *reg->Repo(a, "viassh");
  // A second entry with the same key makes the refusal name both repositories, so it shows that
  // the users of a key are collected across the account.
  api.Name = "api";
  ASSERT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> { r.Put(api); return true; }));
  EXPECT_EQ(answer(gitKeyRemove(ctx, {.Account = a, .Label = "deploy"})),
            "confirmation_required/confirm: api, viassh authenticates with this key (deploy) and will stop reaching "
            "its remote; repeat with confirm");
  EXPECT_EQ(answer(gitKeyRemove(ctx, {.Account = a, .Label = "deploy", .Confirm = true})),
            R"({"account":"kvgito01","name":"deploy","message":"removed the deploy key deploy"})");
  // The private key, the public key and the hosts recorded for it are removed together.
  for (const char* f : {"deploy", "deploy.pub", "deploy.known_hosts"})
    EXPECT_FALSE(fs::exists(home + "/.kelvra-git/keys/" + f)) << f;
  reg = LoadGitRegistry();
  // The label stays in the entry, unlike that of a removed token. The next fetch then says which
  // key is missing.
  EXPECT_EQ(reg->Repo(a, "api")->Key, "deploy");
  EXPECT_EQ(answer(gitFetch(ctx, {.Account = a, .Name = "api"})),
            R"(not_found/key: deploy key "deploy" is not on this machine any more)");
}

// The accepted row sits on both limits: a label of 64 characters and a comment of 120, made of 22
// characters of text and 98 times c. One more in either is refused, as are a comma in the comment
// and a label that starts with an underscore or contains a dot.
TEST_F(GitOps, KeyRules) {
  const std::string b = kB.name, home = homeOf(kB);
  struct Case {
    GitKeyAddParams p;
    std::string want;
  } cases[] = {
      {{.Label = std::string(65, 'k')}, "invalid_parameter/label: \"" + std::string(65, 'k') + "\" is not a label"},
      {{.Label = "_k"}, R"(invalid_parameter/label: "_k" is not a label)"},
      {{.Label = "k.1"}, R"(invalid_parameter/label: "k.1" is not a label)"},
      {{.Label = "k", .Comment = std::string(121, 'c')}, "invalid_parameter/comment: a key comment is one short line"},
      {{.Label = "k", .Comment = "a,b"}, "invalid_parameter/comment: a key comment is one short line"},
      {{.Label = std::string(64, 'k'), .Comment = "ops@example.com: site " + std::string(98, 'c')},
       R"({"account":"kvgito02","key":{"label":")" + std::string(64, 'k')},
  };
  for (Case c : cases) {
    c.p.Account = b;
    EXPECT_THAT(answer(gitKeyAdd(ctx, c.p)), ::testing::StartsWith(c.want)) << c.p.Label;
  }
  // A key file without a record blocks its label in the worker.
  testing::WriteFile(home + "/.kelvra-git/keys/stray", "x");
  EXPECT_EQ(answer(gitKeyAdd(ctx, {.Account = b, .Label = "stray"})),
            R"(already_exists/label: there is already a deploy key called "stray")");
  // 25 recorded: refused before any worker runs.
  ASSERT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> {
    // Runs until the account has the full number and not for a fixed count, because the key
    // accepted above is already recorded. With that one alone, f0 to f23 make it 25.
    for (int i = 0; r.KeysOf(b).size() < kMaxDeployKeys; i++)
      r.PutKey({.Label = "f" + std::to_string(i), .Account = b, .Path = home + "/.kelvra-git/keys/f" + std::to_string(i)});
    return true;
  }));
  EXPECT_EQ(answer(gitKeyAdd(ctx, {.Account = b, .Label = "more"})),
            "limit_reached/label: 25 deploy keys is more than any account needs; remove one first");
  // A record whose files are all gone cannot be removed, and stays.
  EXPECT_EQ(answer(gitKeyRemove(ctx, {.Account = b, .Label = "f0"})),
            R"(not_found/label: there is no deploy key called "f0" in this account)");
  auto reg = LoadGitRegistry();
  ASSERT_TRUE(reg->Key(b, "f0"));
  // The record survived the refused removal, and the view tells by Present that no key file stands
  // behind it.
  EXPECT_FALSE(gitKeyView(*reg, *reg->Key(b, "f0")).Present);
  EXPECT_EQ(base::ToJSON(gitKeyView(*reg, *reg->Key(b, "f0"))), R"({"label":"f0","public":"","used_by":[],"present":false})");
}

// What another account can reach: nothing of kvgito01's.
TEST_F(GitOps, AnotherAccountReachesNothing) {
  const std::string a = kA.name, b = kB.name;
  ASSERT_TRUE(gitInit(ctx, {.Account = a, .Name = "own"}));
  ASSERT_FALSE(UpdateGitRegistry([&](GitRegistry& r) -> base::Result<bool> {
    // A record without a file is enough: the case with this label has to miss it because it
    // belongs to the other account, and not because of a missing key.
    r.PutKey({.Label = "theirs", .Account = a, .Path = homeOf(kA) + "/.kelvra-git/keys/theirs"});
    return true;
  }));
  // Acts as kvgito02 instead of the unrestricted context the fixture sets up. A call that leaves
  // Account out falls to the actor's own account, as the not_found answer naming kvgito02 shows.
  opreg::Ctx other{.Actor = "user:" + b};
  ::symlink((homeOf(kA) + "/repos").c_str(), (homeOf(kB) + "/evil").c_str());
  ::symlink((homeOf(kA) + "/repos/own").c_str(), (homeOf(kB) + "/own").c_str());
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"fetch theirs", [&] { return answer(gitFetch(other, {.Account = a, .Name = "own"})); }, "forbidden/account: "},
      {"remove theirs", [&] { return answer(gitRemove(other, {.Account = a, .Name = "own", .Confirm = true})); },
       "forbidden/account: "},
      {"forget theirs", [&] { return answer(gitForget(other, {.Account = a, .Name = "own"})); }, "forbidden/account: "},
      {"their key", [&] { return answer(gitKeyRemove(other, {.Account = a, .Label = "deploy"})); }, "forbidden/account: "},
      {"same name, own account", [&] { return answer(gitFetch(other, {.Name = "own"})); },
       R"(not_found/name: kvgito02 has no repository called "own")"},
      // The worker runs as kvgito02, which cannot even look into the other home.
      {"clone through a link", [&] { return answer(gitClone(other, {.Name = "x", .Remote = https->url("/site.git"), .Path = "evil/x"})); },
       "not_found/path: evil/x does not exist"},
      {"init through a link", [&] { return answer(gitInit(other, {.Name = "x", .Path = "evil/y"})); },
       "not_found/path: evil/y does not exist"},
      {"adopt a link to theirs", [&] { return answer(gitAdopt(other, {.Name = "x", .Path = "own"})); },
       "invalid_path/path: own is a symbolic link; a repository directory has to be a real directory"},
      {"their key label", [&] { return answer(gitClone(other, {.Name = "x", .Remote = "git@127.0.0.1:x.git", .Key = "theirs"})); },
       R"(not_found/key: kvgito02 has no deploy key called "theirs")"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  // Looks at the disk besides the answers: the refused removal left the repository in place, and
  // nothing called x was made in the other account's directory.
  EXPECT_TRUE(fs::exists(homeOf(kA) + "/repos/own/.git"));
  EXPECT_FALSE(fs::exists(homeOf(kA) + "/repos/x"));

  // The account's removal drops its entries alone.
  auto before = LoadGitRegistry();
  ASSERT_TRUE(before);
  // Adds up repositories, keys and tokens, so dropping too much of any kind would change the sum
  // compared at the end.
  const size_t others = before->ReposOf(b).size() + before->KeysOf(b).size() + before->TokensOf(b).size();
  // Makes sure there is something to drop, since the later check for empty lists would otherwise
  // prove nothing.
  ASSERT_FALSE(before->ReposOf(a).empty());
  ASSERT_FALSE(GitDropAccount(a));
  auto after = LoadGitRegistry();
  EXPECT_TRUE(after->ReposOf(a).empty() && after->KeysOf(a).empty() && after->TokensOf(a).empty());
  EXPECT_EQ(after->ReposOf(b).size() + after->KeysOf(b).size() + after->TokensOf(b).size(), others);
}

// The read operations and their bounds (this runs after kvgito01's entries
// were dropped with the account).
TEST_F(GitOps, ViewsAndTheirBounds) {
  const std::string a = kA.name, home = homeOf(kA);
  EXPECT_THAT(answer(gitList(ctx, {.Account = a})),
              ::testing::StartsWith(R"({"account":"kvgito01","repos":[],"keys":[],"tokens":[],"available":true,"version":"git version 2.)"));
  ASSERT_TRUE(gitInit(ctx, {.Account = a, .Name = "hist"}));
  const std::string dir = home + "/repos/hist";
  const std::string g = "git -c safe.directory=* -c user.name=Dev -c user.email=dev@example.com -C " + dir;
  // Branches topic off after 205 empty commits and then goes on along main, so the two differ by
  // the later file commits. The references under origin are made by hand without a remote, and the
  // zero byte in blob.bin makes git treat it as binary.
  sh("for i in $(seq 1 205); do " + g + " commit -q --allow-empty -m c$i || exit 1; done; " + g + " branch topic && " +
     g + " update-ref refs/remotes/origin/main HEAD && " + g +
     " symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main && printf '\\000\\001bin' > " + dir +
     "/blob.bin && " + g + " add blob.bin && " + g + " commit -qm binary && chown -R 4411:4411 " + dir);
  // Large enough to run into the bound on patches. The two-byte character in each line lets the
  // test tell whether a cut left half a character at the end.
  std::string big;
  while (big.size() < 600 * 1024) big += "é line of text that changes\n";
  // Committed empty first, so the large text becomes a change to a tracked file; a diff of the
  // working copy would not show an untracked one.
  testing::WriteFile(dir + "/big.txt", "");
  sh(g + " add big.txt && " + g + " commit -qm empty && chown -R 4411:4411 " + dir);
  testing::WriteFile(dir + "/big.txt", big);

  // Shortens an answer to the number of commits and whether more were left, or to the text of the
  // failure.
  auto count = [&](int64_t limit) {
    auto r = gitLog(ctx, {.Account = a, .Name = "hist", .Limit = limit});
    return r ? std::to_string(r->Commits.size()) + (r->Truncated ? " truncated" : "") : said(r.error());
  };
  // A limit of 200 is taken as asked. Outside the range, whether 201, 0 or -5, it falls back to 50
  // and is not moved to the nearest bound.
  EXPECT_EQ(count(200), "200 truncated");
  EXPECT_EQ(count(201), "50 truncated");
  EXPECT_EQ(count(0), "50 truncated");
  EXPECT_EQ(count(-5), "50 truncated");
  auto topic = gitLog(ctx, {.Account = a, .Name = "hist", .Ref = "topic", .Limit = 3});
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->Commits[0].Subject, "c205");
  // With no ref asked for, the answer leaves the field out instead of showing it empty.
  EXPECT_EQ(base::ToJSON(*gitLog(ctx, {.Account = a, .Name = "hist", .Limit = 1})).find(R"("ref")"), std::string::npos);
  // Git does not allow names ending in .lock, so this one is refused by the check of the name. The
  // next, "nosuch", is well formed and fails when the history is read.
  EXPECT_EQ(answer(gitLog(ctx, {.Account = a, .Name = "hist", .Ref = "x.lock"})),
            R"(invalid_parameter/ref: "x.lock" is not a branch, tag or commit name)");
  EXPECT_THAT(answer(gitLog(ctx, {.Account = a, .Name = "hist", .Ref = "nosuch"})),
              ::testing::StartsWith("log_failed/: reading the history of repos/hist: "));

  auto branches = gitBranches(ctx, {.Account = a, .Name = "hist"});
  ASSERT_TRUE(branches) << said(branches.error());
  std::vector<std::string> names;
  for (const GitBranch& b : branches->Branches)
    names.push_back(b.Name + (b.Remote ? " remote" : "") + (b.Current ? " current" : ""));
  // Local branches come before remote ones. The symbolic origin/HEAD created above is not listed,
  // as it is another name for origin/main.
  EXPECT_THAT(names, ::testing::ElementsAre("main current", "topic", "origin/main remote"));

  EXPECT_EQ(answer(gitDiff(ctx, {.Account = a, .Name = "hist", .From = "topic"})),
            "invalid_parameter/to: name what to compare topic against, or leave both out to compare the working copy");
  // Without Patch the answer holds counts for each file and no text, and Truncated is expected to
  // be set all the same.
  auto summary = gitDiff(ctx, {.Account = a, .Name = "hist"});
  ASSERT_TRUE(summary) << said(summary.error());
  EXPECT_TRUE(summary->Patch.empty());
  EXPECT_TRUE(summary->Truncated);
  ASSERT_EQ(summary->Stat.size(), 1u);
  EXPECT_EQ(summary->Stat[0].Path, "big.txt");
  auto patch = gitDiff(ctx, {.Account = a, .Name = "hist", .Patch = true});
  ASSERT_TRUE(patch);
  EXPECT_LE(patch->Patch.size(), kMaxPatch);
  // Ending on a whole character can cost up to three bytes, as UTF-8 uses at most four for one, so
  // the patch has to come within three bytes of the bound.
  EXPECT_GT(patch->Patch.size(), kMaxPatch - 4);
  // The mask keeps the top two bits, where 10 marks a continuation byte. The character é is C3 A9,
  // so a C3 at the very end would be its first half.
  EXPECT_NE(static_cast<unsigned char>(patch->Patch.back()) & 0xC0, 0x80u);
  EXPECT_NE(static_cast<unsigned char>(patch->Patch.back()), 0xC3u);  // never half of "é"
  // Compares two branches and leaves the working copy out, so big.txt appears in its committed,
  // empty state. Zero counts alone mean an empty text file; the binary flag tells blob.bin apart
  // from it.
  auto binary = gitDiff(ctx, {.Account = a, .Name = "hist", .From = "topic", .To = "main"});
  ASSERT_TRUE(binary) << said(binary.error());
  EXPECT_EQ(base::ToJSON(binary->Stat),
            R"([{"path":"big.txt","added":0,"removed":0},{"path":"blob.bin","added":0,"removed":0,"binary":true}])");

  // Together with the changed big.txt this makes 1501 changes, well over the 1000 the answer
  // holds.
  for (int i = 0; i < 1500; i++) testing::WriteFile(dir + "/n" + std::to_string(i), "x");
  auto status = gitStatus(ctx, {.Account = a, .Name = "hist"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Changes.size(), 1000u);
  EXPECT_TRUE(status->Dirty);
  EXPECT_EQ(base::ToJSON(*status).find("truncated"), std::string::npos);

  auto shown = gitGet(ctx, {.Account = a, .Name = "hist"});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->Present);
  ASSERT_TRUE(shown->Live);
  EXPECT_EQ(shown->Live->Branch, "main");
  sh("rm -rf " + dir);
  // The record answers even though the directory is gone: Present is false and there is no Live
  // part. gitStatus has to read the directory itself, so it fails.
  shown = gitGet(ctx, {.Account = a, .Name = "hist"});
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->Present);
  EXPECT_FALSE(shown->Live);
  EXPECT_THAT(answer(gitStatus(ctx, {.Account = a, .Name = "hist"})),
              ::testing::StartsWith("not_found/path: repos/hist does not exist"));
  EXPECT_THAT(answer(gitList(ctx, {.Account = a})), ::testing::HasSubstr(R"("present":false)"));
}

TEST_F(GitOps, Recovery) {
  const std::string a = kA.name, home = homeOf(kA);
  ASSERT_TRUE(gitClone(ctx, {.Account = a, .Name = "rec", .Remote = https->url("/site.git")}));
  const std::string dir = home + "/repos/rec";
  const std::string g = "git -c safe.directory=* -c user.name=Dev -c user.email=dev@example.com -C " + dir;
  // 60 commits only here, the last changing index.html; one commit only on
  // the remote-tracking branch changing it too.
  sh(g + " checkout -q -b side origin/main && echo theirs > " + dir + "/index.html && " + g +
     " commit -qam Theirs && " + g + " update-ref refs/remotes/origin/main side && " + g + " checkout -q main && " + g +
     " branch -q -D side && for i in $(seq 1 59); do " + g + " commit -q --allow-empty -m l$i || exit 1; done && echo ours > " +
     dir + "/index.html && " + g + " commit -qam Ours && chown -R 4411:4411 " + dir);
  // The cases build on one another. The protection set first blocks the reset until it is taken
  // off, and the branch keep saves the local work before the reset drops it from main. The list
  // "main, live , main" is stored as live,main, without blanks or the duplicate.
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"protect", [&] { return answer(gitProtect(ctx, {.Account = a, .Name = "rec", .Branch = "main, live , main"})); },
       R"({"account":"kvgito01","name":"rec","message":"protected live, main in rec","repo":{)"},
      {"one bad name", [&] { return answer(gitProtect(ctx, {.Account = a, .Name = "rec", .Branch = "main,a..b"})); },
       R"(invalid_parameter/branch: "a..b" is not a branch, tag or commit name)"},
      {"stored once", [&] { return textfmt::Join(LoadGitRegistry()->Repo(a, "rec")->Protected, ","); }, "live,main"},
      {"reset unconfirmed", [&] { return answer(gitReset(ctx, {.Account = a, .Name = "nosuch"})); },
       "confirmation_required/confirm: this throws away every commit that is only on this machine"},
      {"reset a protected branch", [&] { return answer(gitReset(ctx, {.Account = a, .Name = "rec", .Confirm = true})); },
       "branch_protected/: main is a protected branch of repos/rec, and throwing away every commit that is only here "
       "cannot be undone"},
      {"divergence",
       [&] {
         // Puts the whole comparison on one line. The 60 local commits are counted in full while
         // the list of them stops at 50; the one remote commit and the last local one both change
         // index.html, which makes it the overlap.
         auto d = gitDivergence(ctx, {.Account = a, .Name = "rec"});
         if (!d) return said(d.error());
         return base::Sprintf("%d %d %d %d %v %s", d->Ahead, d->Behind, static_cast<int64_t>(d->LocalOnly.size()),
                              static_cast<int64_t>(d->RemoteOnly.size()), d->Diverged, textfmt::Join(d->Overlap, ","));
       },
       "60 1 50 1 true index.html"},
      {"save the branch", [&] { return answer(gitBranchSave(ctx, {.Account = a, .Name = "rec", .Branch = "keep"})); },
       R"({"account":"kvgito01","name":"rec","message":"kept this work on the branch keep")"},
      {"save it again", [&] { return answer(gitBranchSave(ctx, {.Account = a, .Name = "rec", .Branch = "keep"})); },
       R"(already_exists/new_branch: repos/rec already has a branch called "keep")"},
      {"save no name", [&] { return answer(gitBranchSave(ctx, {.Account = a, .Name = "rec", .Branch = " "})); },
       "parameter_required/branch: give the branch a name"},
      {"protection off", [&] { return answer(gitProtect(ctx, {.Account = a, .Name = "rec"})); },
       R"({"account":"kvgito01","name":"rec","message":"took the branch protection off rec")"},
      {"reset", [&] { return answer(gitReset(ctx, {.Account = a, .Name = "rec", .Confirm = true})); },
       R"({"account":"kvgito01","name":"rec","message":"took origin/main back into the working copy")"},
      {"the work kept", [&] { return gitLog(ctx, {.Account = a, .Name = "rec", .Ref = "keep", .Limit = 1})->Commits[0].Subject; },
       "Ours"},
      {"theirs now", [&] { return testing::ReadFile(dir + "/index.html"); }, "theirs\n"},
      {"detached",
       [&] {
         // A detached HEAD follows no branch and so has no upstream to go back to. The chown is
         // needed because root's git has just written inside .git.
         sh(g + " checkout -q --detach && chown -R 4411:4411 " + dir);
         return answer(gitReset(ctx, {.Account = a, .Name = "rec", .Confirm = true}));
       },
       "no_upstream/: repos/rec follows no branch on a remote, so there is nothing to compare it with or to take back"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
}

// Runs git as root in dir with input; its trimmed output.
std::string gitOut(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  std::vector<std::string> all = {"-c", "safe.directory=*", "-c", "user.name=Dev", "-c", "user.email=dev@example.com",
                                  "-C", dir};
  // The identity and the directory are options of git itself, so they have to stand before the
  // caller's subcommand.
  all.insert(all.end(), args.begin(), args.end());
  sys::Completed r = sys::Execute(sys::Command{.program = "git", .args = all, .input = input,
                                               .out = sys::Stream::Capture, .err = sys::Stream::Capture});
  EXPECT_FALSE(r.err) << r.errout;
  // Output such as an object name ends in a line feed, which has to go before the name can be used
  // in another command or object.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Tree objects store object names as raw bytes, so each pair of digits becomes one byte: "0aff"
// gives 0A FF, and a name of 40 digits gives 20 bytes.
std::string rawSHA(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

TEST_F(GitOps, Deployments) {
  const std::string a = kA.name, home = homeOf(kA);
  ASSERT_TRUE(gitClone(ctx, {.Account = a, .Name = "web", .Remote = https->url("/site.git")}));
  // Walks through the places a releases directory may not take. The name repos/web-releases begins
  // like repos/web but lies beside it, so containment has to be judged by whole path components
  // and not by a common beginning.
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;
  } configure[] = {
      {"blank root", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = " "})); },
       "parameter_required/root: name the directory the releases go in"},
      {"keep 1", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "rel", .Keep = 1})); },
       "invalid_parameter/keep: keep at least two releases: one is what a rollback would need"},
      {"keep 51", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "rel", .Keep = 51})); },
       "invalid_parameter/keep: keeping more than 50 releases fills a home before anybody notices"},
      {"the home", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "."})); },
       "invalid_path/deploy: the home directory itself cannot hold releases"},
      {"the checkout", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "repos/web"})); },
       "invalid_path/deploy: the releases directory and the checkout cannot contain one another (repos/web, repos/web)"},
      {"above it", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "repos"})); },
       "invalid_path/deploy: the releases directory and the checkout cannot contain one another (repos, repos/web)"},
      {"inside it", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "repos/web/public"})); },
       "invalid_path/deploy: the releases directory and the checkout cannot contain one another"},
      {"out of the home", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "../x"})); },
       "invalid_path/path: "},
      {"beside it", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "repos/web-releases"})); },
       R"({"account":"kvgito01","name":"web","message":"web publishes to /home/kvgito01/repos/web-releases, keeping 5 releases")"},
      {"keep stays", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "releases/web", .Ref = "main"})); },
       R"({"account":"kvgito01","name":"web","message":"web publishes to /home/kvgito01/releases/web, keeping 5 releases")"},
      {"keep 2", [&] { return answer(gitDeployConfigure(ctx, {.Account = a, .Name = "web", .Root = "releases/web", .Keep = 2})); },
       R"({"account":"kvgito01","name":"web","message":"web publishes to /home/kvgito01/releases/web, keeping 2 releases")"},
      {"rollback before any publish", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web"})); },
       "not_found/path: releases/web does not exist"},
  };
  // The publishing below relies on what these cases leave: releases/web as the root, main as the
  // ref and two releases to keep.
  for (const Case& c : configure) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  EXPECT_THAT(logs, ::testing::Contains("point the website's document root at /home/kvgito01/releases/web/current to serve it"));

  // A reader loops on the link while releases are published: it never
  // finds it missing once it exists.
  const std::string root = home + "/releases/web";
  // Shared with the reader thread, hence atomic. A missing link counts against the test once it
  // has been seen, since there is none before the first publish.
  std::atomic<bool> stop{false}, missing{false}, seen{false};
  std::thread reader([&] {
    // Reads the link itself and not what it points to. Deleting and making it again would leave a
    // gap in which this fails, while a rename over the old link leaves none.
    while (!stop) {
      char buf[256];
      bool ok = ::readlink((root + "/current").c_str(), buf, sizeof buf) > 0;
      if (ok) seen = true;
      else if (seen) missing = true;
    }
  });
  std::vector<GitChanged> published;
  for (int i = 0; i < 3; i++) {
    auto d = gitDeploy(ctx, {.Account = a, .Name = "web"});
    ASSERT_TRUE(d) << said(d.error());
    published.push_back(*d);
  }
  // The reader uses variables of this function, and its last finding has to be in before missing
  // is looked at, so it is ended and joined first.
  stop = true;
  reader.join();
  EXPECT_FALSE(missing);
  // A release is named after the time of publishing, ending in Z, and the first seven digits of
  // its commit. The regular expression has to match the whole message and not just a part.
  EXPECT_THAT(published[0].Message, ::testing::MatchesRegex("fetched and published [0-9a-f]{7} from origin/main as "
                                                            "[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7}"));
  EXPECT_EQ(published[0].Previous, "");
  EXPECT_EQ(published[1].Previous, published[0].Release);
  EXPECT_EQ(published[2].Previous, published[1].Release);
  // With two releases to keep, the third publish leaves the second and third in place and prunes
  // the first.
  EXPECT_EQ(published[2].Pruned, std::vector<std::string>{published[0].Release});
  // The target is relative to the directory the link lies in, so it begins with releases/ and not
  // with the home.
  EXPECT_EQ(fs::read_symlink(root + "/current").string(), "releases/" + published[2].Release);
  EXPECT_EQ(testing::ReadFile(root + "/current/index.html"), "two\n");
  EXPECT_FALSE(fs::exists(root + "/releases/" + published[0].Release));
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/releases/" + published[2].Release).c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), kA.uid);

  // The view: the pruned release is recorded but no longer on disk.
  auto shown = gitGet(ctx, {.Account = a, .Name = "web"});
  ASSERT_TRUE(shown && shown->Deploy);
  // All three publishes stay on record, the newest first, so index 2 is the pruned one whose
  // directory is gone.
  ASSERT_EQ(shown->Deploy->Releases.size(), 3u);
  EXPECT_TRUE(shown->Deploy->Releases[0].Current);
  EXPECT_FALSE(shown->Deploy->Releases[2].OnDisk);
  EXPECT_EQ(shown->Deploy->Docroot, root + "/current");
  // The last call to configure changed the number to keep and gave no ref, so this shows that a
  // ref set earlier is kept.
  EXPECT_EQ(shown->Deploy->Ref, "main");

  // Built after the publishes, because the expected texts contain the names they produced. The
  // order matters: going back one makes the second release current, and with the first one pruned
  // a further rollback finds nothing before it.
  Case rollbacks[] = {
      {"a bad name", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web", .Release = published[2].Release + "-52"})); },
       "invalid_parameter/release: \"" + published[2].Release + "-52\" is not a release name"},
      {"gone", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web", .Release = published[0].Release})); },
       "release_not_found/release: release \"" + published[0].Release + "\" is not on this machine any more"},
      {"the current one", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web", .Release = published[2].Release})); },
       "already_current/release: " + published[2].Release + " is what is being served now"},
      {"back one", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web"})); },
       R"({"account":"kvgito01","name":"web","message":"put )" + published[1].Release + " back in place of " + published[2].Release},
      {"from the oldest", [&] { return answer(gitRollback(ctx, {.Account = a, .Name = "web"})); },
       "no_previous_release/: " + published[1].Release + " is the oldest release still on this machine; there is nothing before it"},
  };
  for (const Case& c : rollbacks) EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
  auto reg = LoadGitRegistry();
  // The rollback swapped the two: the second release is current and the third has become the
  // previous one. The refused rollback after it changed neither.
  EXPECT_EQ(reg->Repo(a, "web")->Deploy->Current, published[1].Release);
  EXPECT_EQ(reg->Repo(a, "web")->Deploy->Previous, published[2].Release);

  // A crafted tree: "d" holds a link "l" to ".." and, under the same name, a
  // tree with a file. Lexically all inside; through the link outside.
  const std::string dir = home + "/repos/crafted";
  ASSERT_TRUE(gitInit(ctx, {.Account = a, .Name = "crafted"}));
  const std::string blob = gitOut(dir, {"hash-object", "-w", "--stdin"}, "owned\n");
  // Git stores a symbolic link as a blob whose content is the target, so this blob becomes a link
  // to the parent directory once a tree lists it as one.
  const std::string link = gitOut(dir, {"hash-object", "-w", "--stdin"}, "..");
  // A tree entry is the mode, a space, the name, a zero byte and the raw object name. The zero is
  // added as a string of length one, because a literal would end there.
  const std::string inner = gitOut(dir, {"hash-object", "-t", "tree", "--literally", "-w", "--stdin"},
                                   "100644 escaped" + std::string(1, '\0') + rawSHA(blob));
  // Mode 120000 marks a link and 40000 a tree. Git's own checks refuse two entries of the same
  // name, so --literally is needed to store them. Written out in this order, the file would go
  // through the link and not into a directory d/l.
  const std::string d = gitOut(dir, {"hash-object", "-t", "tree", "--literally", "-w", "--stdin"},
                               "120000 l" + std::string(1, '\0') + rawSHA(link) + "40000 l" + std::string(1, '\0') +
                                   rawSHA(inner));
  const std::string top = gitOut(dir, {"hash-object", "-t", "tree", "--literally", "-w", "--stdin"},
                                 "40000 d" + std::string(1, '\0') + rawSHA(d));
  // Wraps the tree in a commit without touching a branch or the checkout. No branch names that
  // commit, so the deploy below is given its hash.
  const std::string commit = gitOut(dir, {"commit-tree", "-m", "crafted", top});
  sh("chown -R 4411:4411 " + dir);
  ASSERT_TRUE(gitDeployConfigure(ctx, {.Account = a, .Name = "crafted", .Root = "releases/crafted"}));
  EXPECT_EQ(answer(gitDeploy(ctx, {.Account = a, .Name = "crafted", .Ref = commit})),
            "deploy_failed/: the repository contains a path that leaves the release directory (d/l/)");
  EXPECT_FALSE(fs::exists(home + "/releases/crafted/releases/escaped"));
  EXPECT_FALSE(fs::exists(home + "/releases/crafted/escaped"));
  // A refused deploy must leave no half-made release behind. The name after the check is read when
  // the check fails, and then there is at least one entry to show.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home + "/releases/crafted/releases")) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left[0];
  EXPECT_THAT(answer(gitDeploy(ctx, {.Account = a, .Name = "crafted", .Ref = "nosuch"})),
              ::testing::StartsWith(R"(ref_not_found/ref: nosuch does not name a commit in repos/crafted)"));
}

}  // namespace
}  // namespace kelvra::git
