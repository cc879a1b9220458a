// The switches' pure parts: the HTML escape, the maintenance page for a
// hostile title and message, the login in a password file, and the texts.
#include "wp/toggle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

// The last case fixes the rule: the input is taken as plain text, so an entity already in it is
// escaped again, "&lt;" to "&amp;lt;". The tag case guards the other side: the "&" of an entity
// just written must not be escaped in turn, as replacing "<" first and "&" afterwards would do.
TEST(WPToggles, EscapeInOnePass) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<b>\"Tom\" & 'Jerry'</b>", "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(wpEscapeHTML(c.in), c.want) << c.in;
}

TEST(WPToggles, MaintenancePageEscapesAndEnds) {
  const std::string page = wpMaintenancePage("<?php system('id'); ?>", "a & \"b\"</p><script>");
  // The page has PHP tags of its own, so the search is for the title's tag with its call, not for
  // "<?php" alone. Left raw, the title would run as code.
  EXPECT_EQ(page.find("<?php system"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;?php system(&#39;id&#39;); ?&gt;</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p>a &amp; &quot;b&quot;&lt;/p&gt;&lt;script&gt;</p>"), std::string::npos) << page;
  EXPECT_NE(page.find("Kelvra maintenance page"), std::string::npos);
  EXPECT_NE(page.find("header('Retry-After: 3600');"), std::string::npos);
  EXPECT_NE(page.find("503 Service Unavailable"), std::string::npos);
  EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);
  // die() ends the script that includes the page, so no PHP after the include runs.
  EXPECT_TRUE(page.ends_with("<?php die();\n"));
}

TEST(WPToggles, LoginInThePasswordFile) {
  testing::ScopedRoot root;
  // The slash becomes "_" and capitals become small, so a site in a subdirectory still gets one
  // flat file beside the others.
  EXPECT_EQ(wpProtectFile("Shop.Example/Blog"), paths::At("/var/lib/kelvra/wp/auth/shop.example_blog.htpasswd"));
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", ""},
      {"nocolon\n", ""},
      {":hash\n", ""},
      {"\n  alice:$2y$10$abc\nbob:x\n", "alice"},
  };
  // This has to come before the loop, which creates the file. A missing file reads like one
  // without a login.
  EXPECT_EQ(wpProtectUser("shop.example"), "") << "no file";
  // Each case overwrites the same file. A line counts only with a name before its colon: in the
  // last case the blank line is passed over, the indent dropped, and alice wins over bob because
  // her line comes first.
  for (const Case& c : cases) {
    testing::WriteFile(wpProtectFile("shop.example"), c.content);
    EXPECT_EQ(wpProtectUser("shop.example"), c.want) << c.content;
  }
}

// Two writers of one site's password file at once (wp protect runs beside
// the node write lock): each goes through a temporary of its own, so both
// succeed, the file is always one writer's whole line, with the web
// server's group from the start, and no temporary is left.
TEST(WPToggles, ThePasswordFileIsWrittenWholeByEachWriter) {
  testing::ScopedRoot root;
  std::atomic<int> failures{0};
  // A true result from the write is an error. The counter is shared by reference between both
  // threads, hence atomic.
  auto writer = [&](const char* login) {
    for (int i = 0; i < 10; i++)
      if (wpWriteHtpasswd("shop.example", login, "pw")) failures++;
  };
  std::thread a(writer, "alice"), b(writer, "bob");
  // Both joins must precede the checks: until then the file and the counter can still change.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = testing::ReadFile(wpProtectFile("shop.example"));
  // Which writer comes last is left to the scheduler, so either login will do. The first newline
  // being the last character proves a single, complete line.
  EXPECT_TRUE((text.starts_with("alice:$2y$") || text.starts_with("bob:$2y$")) &&
              text.find('\n') == text.size() - 1)
      << text;
  auto gid = wpWebServerGID();
  struct stat st {};
  ASSERT_EQ(::stat(wpProtectFile("shop.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The group is compared only where a web server group was found; the mode is checked in either
  // case.
  if (gid) {
    EXPECT_EQ(static_cast<int>(st.st_gid), *gid);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(base::DirOf(wpProtectFile("shop.example"))))
    if (e.path().filename() != "shop.example.htpasswd") left.push_back(e.path().filename());
  // The macro evaluates the streamed message only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
  // After the twenty writes the site's lock must still be obtainable.
  auto held = wpProtectLock("shop.example");
  ASSERT_TRUE(held) << held.error().Message();
}

TEST(WPToggles, Texts) {
  // Fields not named keep their defaults. Maintenance is therefore off while a page exists, which
  // gives "off (custom page)".
  WPToggles t{.Site = "shop.example", .MaintenancePage = true, .Debug = true, .DebugLog = true, .Indexing = true,
              .Protected = true, .ProtectAs = "bob"};
  EXPECT_EQ(t.Text(), "TOGGLES shop.example\n  maintenance   off (custom page)\n  debug         on (log on, display off)\n"
                      "  indexing      on\n  protected     on (user bob)");
  WPToggles e{.Site = "shop.example", .Indexing = true, .Errors = {"the search-engine setting could not be read: x"}};
  EXPECT_EQ(e.Text(), "TOGGLES shop.example\n  maintenance   off\n  debug         off\n  indexing      on\n"
                      "  protected     off\n  ! the search-engine setting could not be read: x");
  WPToggleResult r{.Site = "shop.example", .Toggle = "password protection", .State = "on", .Changed = true,
                   .Detail = "the whole site, including wp-admin, now asks for a password before WordPress runs",
                   .Password = "bob / s3cret"};
  EXPECT_EQ(r.Text(), "[kelvra] password protection on shop.example is now on\n  the whole site, including wp-admin, "
                      "now asks for a password before WordPress runs\n  user/password: bob / s3cret\n  (store it — it "
                      "is not saved anywhere in readable form)");
  // Changed stays false here, and that alone turns "is now" into "was already".
  WPToggleResult same{.Site = "shop.example", .Toggle = "debug logging", .State = "off"};
  EXPECT_EQ(same.Text(), "[kelvra] debug logging on shop.example was already off");
}

}  // namespace
}  // namespace kelvra::wp
