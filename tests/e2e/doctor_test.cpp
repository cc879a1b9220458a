// `kelvctl doctor --json` on a private node: every row it shows is complete
// from the row catalogue, its link naming the node.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/json.hpp"
#include "run.hpp"
#include "testsupport/privnode.hpp"

namespace kelvra::e2e {
namespace {

// Runs kelvctl doctor --json in a child that entered the private node (so
// this process's own view of the machine stays as it was).
Ran doctorOnPrivateNode(const std::string& nodeYAML, std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = "pipe";
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child never returns into the test runner, whatever happens.
    std::string reason, out;
    try {
      if (!testing::EnterPrivateNode({}, reason)) {
        out = "no private node: " + reason;
      } else {
        std::ofstream("/etc/kelvra/node.yaml") << nodeYAML;
        Ran r = RunProgram(Kelvctl(), {"kelvctl", "doctor", "--json"});
        out = std::to_string(r.status) + "\n" + r.out + "\x1e" + r.err;
      }
    } catch (const std::exception& e) {
      out = e.what();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran r;
  size_t nl = got.find('\n'), rs = got.find('\x1e');
  if (nl == std::string::npos || rs == std::string::npos) {
    why = got;
    return r;
  }
  r.status = std::stoi(got.substr(0, nl));
  r.out = got.substr(nl + 1, rs - nl - 1);
  r.err = got.substr(rs + 1);
  return r;
}

TEST(Doctor, EveryRowIsCompleteFromTheCatalogue) {
  ASSERT_EQ(::geteuid(), 0u) << "the private node needs root";
  std::string why;
  Ran r = doctorOnPrivateNode("hostname: alpha.example\nprofile: shared\n", why);
  ASSERT_EQ(why, "");
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  const base::Node* checks = doc->Find("checks");
  ASSERT_NE(checks, nullptr) << r.out;
  struct {
    std::string name, id, category, link, advice;
  } want[] = {
      {"object-cache", "node.software.object-cache", "software", "/nodes/alpha.example/config",
       "The object cache is Valkey: "},
      {"profile", "node.config.profile", "config", "/nodes/alpha.example/config",
       "The machine has drifted from its profile. "},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const base::Node* row = nullptr;
    for (const base::Node& c : checks->items)
      if (const base::Node* n = c.Find("name"); n && n->text == w.name) row = &c;
    ASSERT_NE(row, nullptr) << r.out;
    auto text = [&](const char* key) { return row->Find(key) ? row->Find(key)->text : std::string("<none>"); };
    EXPECT_EQ(text("id"), w.id);
    EXPECT_EQ(text("level"), "node");
    EXPECT_EQ(text("category"), w.category);
    EXPECT_EQ(text("action_link"), w.link);
    EXPECT_TRUE(text("advice").starts_with(w.advice)) << text("advice");
    EXPECT_NE(text("severity"), "<none>");
  }
}

}  // namespace
}  // namespace kelvra::e2e
