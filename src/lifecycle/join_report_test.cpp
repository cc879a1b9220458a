#include "lifecycle/join_report.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "lifecycle/loopback_testing.hpp"

namespace kelvra::lifecycle::join {
namespace {

// Records what the reporter posts and prints; answers with `answer`.
struct Recorder {
  std::mutex mu;
  std::vector<Batch> batches;
  std::vector<std::string> urls, tokens;
  std::string terminal;
  base::Error answer;

  Recorder() {
    Reporter::post = [this](const std::string& url, const std::string& token, const Batch& b) {
      std::lock_guard lock(mu);
      urls.push_back(url);
      tokens.push_back(token);
      batches.push_back(b);
      return answer;
    };
  }
  ~Recorder() { Reporter::post = Reporter::postBatch; }
  TerminalOut out() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      terminal += s;
    };
  }
  std::vector<int64_t> seqs() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (const auto& b : batches)
      for (const auto& e : b.Events) out.push_back(e.Seq);
    return out;
  }
};

TEST(JoinReport, TerminalLinesAndFlushRules) {
  Recorder rec;
  Reporter r("https://panel.example.com//", "tok", "prov-1", rec.out());
  ASSERT_TRUE(r.Enabled());
  r.Phase("preflight", "running", "checking the machine");
  r.Check("preflight", "os", "pass", "Ubuntu 26.04", "", "");
  r.Check("preflight", "disk", "odd", "12 GB free", "free space", "web");
  r.Log("preflight", "\n\n");
  r.Log("preflight", "one line\n\n");
  EXPECT_TRUE(rec.seqs().empty()) << "running, checks and logs do not flush";
  r.Phase("preflight", "warn", "two warnings");
  EXPECT_EQ(rec.seqs(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  r.Phase("preflight", "pass", "the machine is ready");
  r.Fail("enrolment", base::New("the authority refused the token"));
  r.Stopped("roles", "stopped by the administrator");
  r.Done("joined", {{"healthy", base::Any::Of(true)}});
  r.Close();
  r.Close();

  EXPECT_EQ(rec.terminal,
            "\n[kelvra] == preflight == checking the machine\n"
            "  ok   os                           Ubuntu 26.04\n"
            "   disk                         12 GB free\n"
            "  one line\n"
            "[kelvra] preflight: the machine is ready\n"
            "\n[kelvra] failed during enrolment: the authority refused the token\n"
            "\n[kelvra] stopped by the administrator\n"
            "\n[kelvra] joined\n");
  ASSERT_FALSE(rec.batches.empty());
  EXPECT_EQ(rec.urls[0], "https://panel.example.com/api/v1/nodes/provision/report");
  EXPECT_EQ(rec.tokens[0], "tok");
  EXPECT_EQ(rec.batches[0].ProvisionID, "prov-1");
  const Event& check = rec.batches[0].Events[2];
  std::string json = base::ToJSON(check);
  EXPECT_NE(json.find(R"("kind":"check","name":"disk","status":"odd","message":"12 GB free","detail":{"remedy":"free space","role":"web"}})"),
            std::string::npos)
      << json;
  EXPECT_EQ(base::ToJSON(rec.batches[0].Events[0]).find("detail"), std::string::npos);
  EXPECT_EQ(rec.seqs(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(JoinReport, DisabledNumbersAndPrintsButSendsNothing) {
  struct Case {
    std::string panel, token, provision, note;
  } cases[] = {
      {"", "tok", "p", ""},
      {"https://panel", "", "p", ""},
      {"https://panel", "tok", "", ""},
      {"http://panel.example.com", "tok", "p",
       "[kelvra] note: progress is not reaching the panel (the panel address is not https://, and the reports carry "
       "the join token). The join continues; watch it here instead.\n"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Reporter r(c.panel, c.token, c.provision, rec.out());
    EXPECT_FALSE(r.Enabled());
    r.Log("hardening", "first");
    r.Phase("hardening", "pass", "done");
    r.Close();
    EXPECT_TRUE(rec.batches.empty()) << c.panel;
    EXPECT_EQ(rec.terminal, c.note + "  first\n[kelvra] hardening: done\n") << c.panel;
  }
}

TEST(JoinReport, FailedPostsNotedOnceAndDropped) {
  Recorder rec;
  rec.answer = base::New("panel answered 401 Unauthorized");
  Reporter r("https://panel", "tok", "p", rec.out());
  r.Phase("preflight", "pass", "a");
  r.Phase("preflight", "pass", "b");
  rec.answer = {};
  r.Phase("preflight", "pass", "c");
  r.Close();
  EXPECT_EQ(rec.terminal,
            "[kelvra] preflight: a\n"
            "[kelvra] note: progress is not reaching the panel (panel answered 401 Unauthorized). The join continues; "
            "watch it here instead.\n"
            "[kelvra] preflight: b\n[kelvra] preflight: c\n");
  EXPECT_EQ(rec.seqs(), (std::vector<int64_t>{1, 2, 3})) << "each event was posted once, none again";
}

TEST(JoinReport, BurstKeepsTheLast500) {
  Recorder rec;
  Reporter r("https://panel", "tok", "p", nullptr);
  {
    // Hold the post so the background sender cannot take events mid-burst.
    std::lock_guard hold(rec.mu);
    for (int i = 0; i < 600; i++) r.Log("roles", "line");
  }
  r.Close();
  auto seqs = rec.seqs();
  ASSERT_EQ(seqs.size(), 500u);
  EXPECT_EQ(seqs.front(), 101);
  EXPECT_EQ(seqs.back(), 600);
}

TEST(JoinReport, PhaseWriterSplitsLines) {
  Recorder rec;
  Reporter r("https://panel", "tok", "p", rec.out());
  auto w = r.Writer("hardening");
  EXPECT_EQ(w.Write("one\ntwo"), 7u);
  EXPECT_EQ(w.Write("three\n"), 6u);
  EXPECT_EQ(w.Write("tail"), 4u);
  r.Close();
  EXPECT_EQ(rec.terminal, "  one\n  twothree\n");
  ASSERT_EQ(rec.seqs().size(), 2u);
  EXPECT_EQ(rec.batches.back().Events.back().Phase, "hardening");
}

}  // namespace
}  // namespace kelvra::lifecycle::join

// The real post: a panel on loopback over HTTPS, trusted through a private
// copy of the system trust store in the test's own mount namespace.
namespace kelvra::lifecycle::join {
namespace {

TEST(JoinReport, PostsOverHTTPSToALoopbackPanel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir tls;
  const std::string d = tls.path();
  ASSERT_TRUE(MakeLoopbackCerts(d));
  auto got = InNamespaces<std::vector<std::string>>([&] {
    std::vector<std::string> out;
    std::string bundle = testing::ReadFile("/etc/ssl/certs/ca-certificates.crt") + testing::ReadFile(d + "/ca.crt");
    if (!OverMount(d, "/etc/ssl/certs/ca-certificates.crt", bundle)) return std::vector<std::string>{"mount failed"};
    LoopbackPanel panel(d + "/srv.crt", d + "/srv.key");
    panel.Answer("204 No Content", "");
    std::string terminal;
    {
      Reporter r(panel.URL() + "//", "label.0123456789abcdef0123456789abcdef.pin", "prov-9",
                 [&](std::string_view s) { terminal += s; });
      r.Phase("preflight", "pass", "ready");
      panel.Answer("401 Unauthorized", std::string(100000, 'x'));
      r.Phase("hardening", "pass", "hardened");
      r.Phase("enrolment", "pass", "enrolled");
      r.Close();
    }
    out.push_back(terminal);
    for (const auto& req : panel.Requests()) out.push_back(req);
    return out;
  });
  ASSERT_EQ(got.size(), 4u) << (got.empty() ? "" : got[0]);
  EXPECT_EQ(got[0],
            "[kelvra] preflight: ready\n[kelvra] hardening: hardened\n"
            "[kelvra] note: progress is not reaching the panel (panel answered 401 Unauthorized). The join "
            "continues; watch it here instead.\n"
            "[kelvra] enrolment: enrolled\n");
  const std::string& first = got[1];
  EXPECT_TRUE(first.starts_with("POST /api/v1/nodes/provision/report HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("\r\nAuthorization: Bearer label.0123456789abcdef0123456789abcdef.pin\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  Batch b;
  ASSERT_TRUE(base::UnmarshalJSON(first.substr(first.find("\r\n\r\n") + 4), b));
  EXPECT_EQ(b.ProvisionID, "prov-9");
  ASSERT_EQ(b.Events.size(), 1u);
  EXPECT_EQ(b.Events[0].Seq, 1);
  EXPECT_EQ(b.Events[0].Message, "ready");
}

}  // namespace
}  // namespace kelvra::lifecycle::join
