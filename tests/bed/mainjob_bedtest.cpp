// The main job as a test: in one bed, kelvctl installed from its Debian
// package joins a CA and is provisioned by the panel over the agent's HTTPS
// API by scripts/main-job.sh, the same flow `bash scripts/run.sh` shows: the
// ten steps of a hosting node, then backups to the panel's rest-server and by
// the account itself, WordPress installed from the panel's signed
// application catalogue, a git deployment, files, logs and statistics, the
// doctor, a signed update, a DirectAdmin import and the API description, with
// what the panel's side needs made first by scripts/main-job-panel.sh. Every
// step has to end done; what the job left behind is then checked again from
// here.
// With KELVRA_MAINJOB_TIMES set, the wall time of the timed steps is written
// to that file (scripts/bench.sh puts it into bench/RESULTS.md).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kNode = "web1.example.com";
constexpr const char* kSite = "shop.example.com";
constexpr const char* kNodeIP = "10.213.251.2";

struct Verdict {
  std::string outcome;  // "ok", "not run" or "FAILED"
  std::string seconds;  // ok only
  std::string text;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The build's package, as the bed sees it.
std::string Package(Bed& bed) {
  for (const auto& e : std::filesystem::directory_iterator(testing::BuildDir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("kelvra-agent_") && name.ends_with(".deb")) return bed.BuildDir() + "/" + name;
  }
  return "";
}

// The job's closing lines: "[ok] STEP (SECONDS s) TEXT", "[not run] STEP: WHY"
// and "[FAILED] STEP: WHAT".
std::map<std::string, Verdict> Verdicts(const std::string& out) {
  std::map<std::string, Verdict> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[ok] ")) {
      size_t open = line.find(" (", 5), close = line.find(" s) ", open);
      if (open == std::string::npos || close == std::string::npos) continue;
      v[line.substr(5, open - 5)] = {"ok", line.substr(open + 2, close - open - 2), line.substr(close + 4)};
    } else {
      for (const std::string outcome : {"not run", "FAILED"}) {
        std::string head = "[" + outcome + "] ";
        size_t colon = line.find(": ");
        if (line.starts_with(head) && colon != std::string::npos)
          v[line.substr(head.size(), colon - head.size())] = {outcome, "", line.substr(colon + 2)};
      }
    }
  }
  return v;
}

class MainJobBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    std::string deb = Package(bed);
    ASSERT_FALSE(deb.empty()) << "no kelvra-agent_*.deb in " << bed.BuildDir() << " (ctest runs kelvctl_deb first)";
    // The job and the offline package source it sets up (shared with the
    // bed tests), side by side as in scripts/.
    for (const char* name : {"main-job.sh", "bed-packages.sh"}) {
      std::ifstream in(std::string(KELVRA_SOURCE_DIR) + "/scripts/" + name);
      std::stringstream script;
      script << in.rdbuf();
      ASSERT_FALSE(script.str().empty()) << name;
      bed.WriteFile(std::string("/root/") + name, script.str(), 0755);
    }
    // The panel's side the bed cannot make, made here as scripts/run.sh
    // makes it, into the build directory the bed reads.
    const std::string host = testing::BuildDir();
    const std::string make = "bash " + std::string(KELVRA_SOURCE_DIR) + "/scripts/main-job-panel.sh " + host + " " +
                             host + "/mainjob-panel >" + host + "/mainjob-panel.log 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "scripts/main-job-panel.sh failed: see " << host << "/mainjob-panel.log";
    const std::string panel = bed.BuildDir() + "/mainjob-panel";
    bed.SetTimeout(std::chrono::seconds(1500));
    const auto start = std::chrono::steady_clock::now();
    job_ = new BedResult(bed.Exec({"bash", "/root/main-job.sh", deb, panel}));
    jobSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bed.SetTimeout(std::chrono::seconds(120));
    if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << job_->out << job_->err;
    verdicts_ = new std::map<std::string, Verdict>(Verdicts(job_->out));
    WriteTimes();
  }

  // The benchmark's figures: the steps the node is timed on, as wall time
  // inside the bed from the panel's call to the checked result.
  static void WriteTimes() {
    const char* file = std::getenv("KELVRA_MAINJOB_TIMES");
    if (!file || !*file) return;
    std::ofstream out(file);
    const std::pair<const char*, const char*> timed[] = {{"account", "account add"},
                                                         {"domain", "domain add, to the site answering PHP"},
                                                         {"database", "database add"},
                                                         {"mailbox", "mailbox add"},
                                                         {"certificate", "certificate issue (pebble, HTTP-01)"},
                                                         {"node-backup", "node backup to rest-server and a restore"},
                                                         {"customer-backup", "customer backup, verify and restore"},
                                                         {"git-deploy", "git deployment, two commits"},
                                                         {"files", "files: upload, extract, trash and back"},
                                                         {"logs-stats", "log stream, statistics pass, /metrics"},
                                                         {"doctor", "kelvctl doctor"},
                                                         {"update", "signed update, to the agent's new version"},
                                                         {"wordpress", "wp install, card, restore point rolled back"},
                                                         {"import", "DirectAdmin import, to the verified account"},
                                                         {"api", "API description validated, one client call"}};
    for (const auto& [step, label] : timed) {
      auto it = verdicts_->find(step);
      std::string figure = it == verdicts_->end()        ? "not reached"
                           : it->second.outcome == "ok" ? it->second.seconds + " s"
                                                        : it->second.outcome + ": " + it->second.text;
      out << std::left << std::setw(52) << label << figure << "\n";
    }
    out << std::left << std::setw(52) << "the whole main job, booted bed to last verdict" << std::fixed
        << std::setprecision(1) << jobSeconds_ << " s\n";
  }

  static std::string Output() { return job_->out + job_->err; }
  Bed& bed() { return Bed::Shared(); }

  static BedResult* job_;
  static std::map<std::string, Verdict>* verdicts_;
  static inline double jobSeconds_ = 0;
};

BedResult* MainJobBed::job_ = nullptr;
std::map<std::string, Verdict>* MainJobBed::verdicts_ = nullptr;

TEST_F(MainJobBed, EveryStepEndsDone) {
  ASSERT_NE(job_, nullptr);
  for (const char* step :
       {"enrol", "roles", "account", "domain", "database", "zone", "mailbox", "certificate", "firewall", "suspend",
        "node-backup", "customer-backup", "git-deploy", "files", "logs-stats", "doctor", "update", "wordpress", "import",
        "api"})
    EXPECT_TRUE(verdicts_->contains(step)) << "no verdict for " << step << "\n" << Output();
  // Not run is no better than failed here: every step can run in this bed.
  for (const auto& [step, v] : *verdicts_) EXPECT_EQ(v.outcome, "ok") << step << ": " << v.text << "\n" << Output();
  EXPECT_EQ((*verdicts_)["roles"].text, "roles db dns mail web installed") << Output();
  EXPECT_EQ(job_->status, 0) << Output();
}

TEST_F(MainJobBed, TheSiteServesPHPAndItsDatabaseOverHTTPSTrustingPebblesRootAlone) {
  BedResult info = bed().Exec({"curl", "-sS", "--max-time", "10", "--cacert", "/root/main-job/pebble-root.pem",
                               std::string("https://") + kSite + "/info.php"});
  EXPECT_TRUE(info.out.starts_with("PHP 8.2.") && info.out.ends_with(" as unix user shop (fpm-fcgi)\n"))
      << info.out << info.err;
  BedResult db = bed().Exec({"curl", "-sS", "--max-time", "10", "--cacert", "/root/main-job/pebble-root.pem",
                             std::string("https://") + kSite + "/db.php"});
  EXPECT_TRUE(db.out.starts_with("connected to ") && db.out.find(" as shop_app@") != std::string::npos &&
              db.out.find("; shop_app.visits holds ") != std::string::npos && db.out.ends_with(" row(s)\n"))
      << db.out << db.err;
}

TEST_F(MainJobBed, PowerDNSAnswersTheSitesAddresses) {
  EXPECT_EQ(Trim(bed().Exec({"dig", "+short", "@127.0.0.1", kSite, "A"}).out), kNodeIP);
  EXPECT_EQ(Trim(bed().Exec({"dig", "+short", "@127.0.0.1", std::string("www.") + kSite, "A"}).out), kNodeIP);
  // The site's mail goes to the node itself.
  EXPECT_EQ(Trim(bed().Exec({"dig", "+short", "@127.0.0.1", kSite, "MX"}).out), std::string("10 ") + kNode + ".");
}

TEST_F(MainJobBed, TheMailboxHoldsTheMessageDeliveredOverSMTP) {
  BedResult r = bed().Sh("grep -l '^Subject: hello from the main job' /home/shop/imap/shop.example.com/info/Maildir/*/*");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(std::ranges::count(r.out, '\n'), 1) << r.out;
}

TEST_F(MainJobBed, TheAgentPortIsOpenToThePanelAddressOnly) {
  auto reach = [&](const std::string& netns, int port) {
    return bed()
               .Exec({"ip", "netns", "exec", netns, "timeout", "3", "bash", "-c",
                      "exec 3<>/dev/tcp/" + std::string(kNodeIP) + "/" + std::to_string(port)})
               .status == 0;
  };
  EXPECT_TRUE(reach("kbpanel", 9443));
  EXPECT_FALSE(reach("kboutside", 9443));
  EXPECT_TRUE(reach("kboutside", 80));
  BedResult show = bed().Exec({"kelvctl", "firewall", "show"});
  EXPECT_NE(show.out.find("agent       9443, allowed from 10.213.251.1\n"), std::string::npos) << show.out;
  EXPECT_EQ(Trim(bed().Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "active");
}

TEST_F(MainJobBed, TheNodeBackupLivesOnThePanelsRestServerAndRefusesDeletes) {
  BedResult snaps = bed().Sh("ls /root/main-job/backup-server/repos/web1/snapshots | wc -l");
  EXPECT_NE(Trim(snaps.out), "0") << snaps.err;
  // The server's own answer to a delete, with the node's login.
  BedResult del = bed().Sh(
      ". /etc/kelvra/secrets/backup.env; ip netns exec kbpanel curl -s -o /dev/null -w '%{http_code}' -X DELETE "
      "--cacert /root/main-job/backup-server/ca.pem -u \"$KELVRA_REST_USER:$KELVRA_REST_PASSWORD\" "
      "https://10.213.251.1:8000/web1/data/$(printf '0%.0s' $(seq 64))");
  EXPECT_EQ(del.out, "403") << del.err;
}

TEST_F(MainJobBed, TheDeployedSiteShowsTheSecondCommitAndTheImportedOneItsPage) {
  BedResult app = bed().Exec({"curl", "-sS", "--max-time", "10", "http://app.example.com/"});
  EXPECT_NE(app.out.find("deployed commit second release"), std::string::npos) << app.out << app.err;
  EXPECT_EQ(bed().Sh("ls /home/shop/domains/app.example.com/app/releases | wc -l").out, "2\n");
  BedResult dana = bed().Exec({"curl", "-sS", "--max-time", "10", "http://dana.example/"});
  EXPECT_EQ(dana.out, "<h1>da</h1>") << dana.err;
  EXPECT_EQ(bed().Sh("stat -c %U /home/dana/domains/dana.example/public_html/index.html").out, "dana\n");
}

TEST_F(MainJobBed, TheWordPressSiteServesItsLoginPageOverHTTPSWithItsTitleRolledBack) {
  BedResult login = bed().Exec({"curl", "-sS", "--max-time", "20", "--cacert", "/root/main-job/pebble-root.pem",
                                "https://blog.example.com/wp-login.php"});
  EXPECT_NE(login.out.find("id=\"user_login\""), std::string::npos) << login.out << login.err;
  EXPECT_NE(login.out.find("&lsaquo; Kelvra Blog"), std::string::npos) << login.out;
  BedResult list = bed().Exec({"kelvctl", "wp", "list", "--json"});
  EXPECT_NE(list.out.find("\"domain\": \"blog.example.com\""), std::string::npos) << list.out << list.err;
  // The release came from the catalogue the node fetched from the panel's side.
  BedResult catalogue = bed().Sh("grep -c '\"wordpress\"' /var/lib/kelvra/apps/catalog-1.json");
  EXPECT_EQ(catalogue.out, "1\n") << catalogue.err;
}

TEST_F(MainJobBed, TheNodeRunsTheSignedReleaseItUpdatedTo) {
  const std::string next = Trim(bed().ReadFile(bed().BuildDir() + "/mainjob-panel/update-version"));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(bed().Sh("dpkg-query -W -f '${Version}' kelvra-agent").out, next);
  EXPECT_EQ(bed().Exec({"kelvctl", "version"}).out.rfind("kelvctl " + next, 0), 0u);
  EXPECT_EQ(Trim(bed().Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "active");
}

}  // namespace
}  // namespace kelvra::testing
