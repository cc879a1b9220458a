// The thumbnails' parts that need no browser run: which browser is found on
// PATH, a node without one (no file, no registry), the browser's arguments,
// the deadline and the texts. Captures, fake and real, are in the bed.
#include "wp/screenshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

// PATH set to one directory for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) {
    // Copied into a string, because the pointer from getenv may not outlive the setenv that
    // follows.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes a script with its executable bit set. The bit is what matters, since these tests look
// programs up and do not run them.
void program(const std::string& dir, const std::string& name) {
  testing::WriteFile(dir + "/" + name, "#!/bin/sh\nexit 0\n");
  ::chmod((dir + "/" + name).c_str(), 0755);
}

// The programs are added from the least preferred name to the most preferred, so each new one has
// to displace the answer before it.
TEST(WPScreenshot, BrowserFoundInOrder) {
  testing::TempDir bin;
  ScopedPath path(bin.path());
  EXPECT_EQ(wpFindBrowser(), "");
  program(bin.path(), "google-chrome-stable");
  // Holds the first place by name but has no executable bit, so the lookup must pass it by and
  // still find google-chrome-stable.
  testing::WriteFile(bin.path() + "/chromium", "not executable\n");
  EXPECT_EQ(wpFindBrowser(), bin.path() + "/google-chrome-stable");
  program(bin.path(), "google-chrome");
  EXPECT_EQ(wpFindBrowser(), bin.path() + "/google-chrome");
  program(bin.path(), "chromium-browser");
  EXPECT_EQ(wpFindBrowser(), bin.path() + "/chromium-browser");
  // Writes over the plain file from above and makes it executable; only now does the first name
  // win.
  program(bin.path(), "chromium");
  EXPECT_EQ(wpFindBrowser(), bin.path() + "/chromium");
}

// An empty PATH directory stands for a node without a browser. The call must still succeed, with
// the explanation in the result and not in an error.
TEST(WPScreenshot, NoBrowserTouchesNothing) {
  testing::ScopedRoot root;
  testing::TempDir bin;
  ScopedPath path(bin.path());
  opreg::Ctx ctx;
  auto r = wpScreenshot(ctx, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Available);
  EXPECT_EQ(r->Browser, "");
  EXPECT_TRUE(r->Shots.empty());
  EXPECT_EQ(r->Text(),
            "WORDPRESS SCREENSHOTS\n  no headless browser on this node — site cards will have no thumbnail, "
            "everything else is unaffected.\n  install one with `apt-get install -y chromium` and run this again; "
            "nothing else in the toolkit depends on it");
  // wpScreenshot creates its directory below this one only after a browser was found, so its
  // absence shows that the call returned before that step.
  EXPECT_FALSE(std::filesystem::exists(paths::At("/var/lib/kelvra/wp")));
}

TEST(WPScreenshot, BrowserArguments) {
  EXPECT_EQ(wpBrowserArgs("/home/a/.kelvra-shot-x/profile", "/home/a/.kelvra-shot-x/shot.png", "https://a.test/blog"),
            (std::vector<std::string>{"--headless=new", "--disable-gpu", "--no-sandbox", "--no-first-run",
                                      "--disable-dev-shm-usage", "--hide-scrollbars", "--force-device-scale-factor=1",
                                      "--user-data-dir=/home/a/.kelvra-shot-x/profile", "--window-size=1200,900",
                                      "--virtual-time-budget=8000", "--screenshot=/home/a/.kelvra-shot-x/shot.png",
                                      "https://a.test/blog"}));
  // Expects the built-in limit, so nothing run earlier in the same process may have left
  // wpShotDeadline changed.
  EXPECT_EQ(wpShotDeadline().String(), "40s");
}

// The site column is padded to 38 characters, which lines up the path of one shot with the error
// of the next. 150000 bytes divided by 1024 is 146.48 and prints as 146.
TEST(WPScreenshot, Texts) {
  WPScreenshotResult r{.Available = true, .Browser = "/usr/bin/chromium"};
  r.Shots.push_back({.Site = "a.test", .Path = "/var/lib/kelvra/wp/screenshots/a.test.jpg", .Bytes = 150000,
                     .At = base::Time::Unix(1)});
  r.Shots.push_back({.Site = "b.test/blog", .Error = "the page did not render within 40s"});
  EXPECT_EQ(r.Text(),
            "WORDPRESS SCREENSHOTS (/usr/bin/chromium)\n"
            "  a.test                                 /var/lib/kelvra/wp/screenshots/a.test.jpg (146 kB)\n"
            "  b.test/blog                            failed: the page did not render within 40s");
  // Without shots only the heading is left, and its newline is trimmed.
  EXPECT_EQ((WPScreenshotResult{.Available = true, .Browser = "/x/chromium"}).Text(),
            "WORDPRESS SCREENSHOTS (/x/chromium)");
}

}  // namespace
}  // namespace kelvra::wp
