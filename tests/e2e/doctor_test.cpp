// `kelvctl doctor` on a private node: every row it shows is complete from
// the row catalogue, its link naming the node, and the exit status says
// whether the node is healthy, for the report and for --json alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "run.hpp"
#include "testsupport/child.hpp"
#include "testsupport/privnode.hpp"

namespace kelvra::e2e {
namespace {

// Runs kelvctl doctor in a child that entered a private node of its own
// (so this process's own view of the machine, and its own node where it
// entered one, stay as they were). That node's apt knows no archive, as on a
// machine whose package lists were never fetched: the pending-updates row
// reads no upgrades whatever this machine's own lists hold, instead of apt
// resolving every upgrade they offer (seconds of CPU per run on a machine
// long behind its archive), which no test here looks at.
Ran doctorOnPrivateNode(const std::string& nodeYAML, std::string& why,
                        std::vector<std::string> args = {"kelvctl", "doctor", "--json"}) {
  testing::ChildResult child = testing::RunInOwnNode({"/var/lib/apt/lists"}, [&] {
    std::ofstream("/etc/kelvra/node.yaml") << nodeYAML;
    Ran r = RunProgram(Kelvctl(), args);
    return std::to_string(r.status) + "\n" + r.out + "\x1e" + r.err;
  });
  const std::string& got = child.out;
  Ran r;
  size_t nl = got.find('\n'), rs = got.find('\x1e');
  if (child.status != 0 || nl == std::string::npos || rs == std::string::npos) {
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
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // This machine is not the release the platform is built for, so the node
  // is unhealthy and the status says so.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(doc->Find("healthy")->text, "false");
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

TEST(Doctor, TheReportAndItsExitStatus) {
  ASSERT_EQ(::geteuid(), 0u) << "the private node needs root";
  std::string why;
  Ran r = doctorOnPrivateNode("hostname: alpha.example\n", why, {"kelvctl", "doctor"});
  ASSERT_EQ(why, "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("[\x1b[1;31mFAIL\x1b[0m] config   operating system     ")) << r.out;
  EXPECT_NE(r.out.find("\x1b[0m] config   systemd              init system\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\none or more checks failed "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" to look at (kelvctl doctor --json).\n")) << r.out;
}

// The advisor's rows come after the doctor's own, in their fixed order,
// complete from the catalogue, and pass whatever they find (a node that
// was never refreshed says so in each cache-reading row).
TEST(Doctor, TheAdvisoryRowsFollowTheDoctorsOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the private node needs root";
  std::string why;
  Ran r = doctorOnPrivateNode("hostname: alpha.example\nroles: [web]\n", why);
  ASSERT_EQ(why, "");
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  const base::Node* checks = doc->Find("checks");
  ASSERT_NE(checks, nullptr) << r.out;
  std::vector<std::string> names;
  for (const base::Node& c : checks->items) names.push_back(c.Find("name")->text);
  const std::vector<std::string> advisory{"open ports",     "opcache",          "ip reputation",      "runtime support",
                                          "database series", "ssh exposure",    "mail exposure",      "dns replication",
                                          "php requirements", "application updates", "website components"};
  ASSERT_GE(names.size(), advisory.size() + 6);
  std::vector<std::string> tail(names.end() - advisory.size(), names.end());
  EXPECT_EQ(tail, advisory) << r.out;
  auto own = std::find(names.begin(), names.end(), "profile");
  EXPECT_NE(own, names.end());
  EXPECT_LT(own - names.begin(), static_cast<long>(names.size() - advisory.size())) << "the doctor's own rows first";
  for (size_t i = names.size() - advisory.size(); i < names.size(); i++) {
    const base::Node& row = checks->items[i];
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(row.Find("id")->text.starts_with("node.")) << row.Find("id")->text;
    EXPECT_EQ(row.Find("level")->text, "node");
    EXPECT_EQ(row.Find("ok")->text, "true");
    EXPECT_NE(row.Find("category"), nullptr);
  }
  for (const char* unmeasured : {"opcache", "ip reputation", "runtime support", "ssh exposure"}) {
    size_t i = std::find(names.begin(), names.end(), unmeasured) - names.begin();
    ASSERT_LT(i, names.size());
    EXPECT_EQ(checks->items[i].Find("detail")->text, "not measured yet (kelvctl advisor refresh)") << unmeasured;
  }
}

}  // namespace
}  // namespace kelvra::e2e
