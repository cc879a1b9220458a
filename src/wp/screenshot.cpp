/*
 * Loads each selected site in a headless browser, stores the image it leaves and notes that image
 * on the site's card. wpScreenshot drives the run: it finds a browser, selects the records, hands
 * them one after another to wpCapture and writes the good shots back in a single registry update.
 * wpCapture goes from record to domain to account to uid and gid, makes a scratch directory, waits
 * for the browser and copies the capture out. One site's failure travels as text in its WPShot and
 * does not stop the others; the operation itself fails for a missing root, the selection, the
 * directory or the registry.
 */
#include "wp/screenshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sys/runas.hpp"
#include "appengine/copy.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/htaccess.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

namespace {

// This is 33,554,432 bytes. readCapture applies it twice: to the size fstat reports and to the
// bytes really read.
constexpr int64_t kLargestShot = 32 << 20;
constexpr const char* kNoImage = "the browser exited cleanly but wrote no image";

// The scratch directory of one capture, made in the account's home and
// reached only through its descriptor; removed with all it holds on every
// way out.
struct Scratch {
  // -1 and an empty name mean "not opened or made yet"; the destructor also runs on a value that
  // makeScratch left half filled.
  int home = -1, dir = -1;
  std::string name, path;
  ~Scratch() { appengine::appCloseWorkDir(dir, home, name); }
};

// Fills s step by step, so that after a failure midway it holds just what exists by then for
// ~Scratch to undo.
base::Error makeScratch(Scratch& s, const std::string& homePath, int uid, int gid) {
  s.home = ::open(homePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s.home < 0) return base::PathError("open", homePath, errno);
  auto suffix = wpRandomToken(12);
  if (!suffix) return suffix.error();
  const std::string name = ".kelvra-shot-" + *suffix;
  const std::string path = homePath + "/" + name;
  if (::mkdirat(s.home, name.c_str(), 0700) != 0) return base::PathError("mkdir", path, errno);
  // Recorded only once mkdirat has made the directory. Had the name been taken (EEXIST), s.name
  // would stay empty and the destructor would not be handed a directory this capture did not make.
  s.name = name;
  s.path = path;
  s.dir = ::openat(s.home, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s.dir < 0) return base::PathError("open", path, errno);
  // With mode 0700 the directory is closed to the browser until it belongs to the account. fchown
  // acts on the directory that was opened, whatever the name refers to by now.
  if (::fchown(s.dir, uid, gid) != 0) return base::Errorf("%s: %w", path, base::Errno(errno));
  return {};
}

// The capture as the browser left it: a regular file of 1 byte to 32 MiB
// directly in the scratch directory, opened without following a link.
base::Result<std::string> readCapture(int dir) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the S_ISREG test below then
  // turns it away.
  wpFd fd(::openat(dir, "shot.png", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::New(kNoImage));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kLargestShot)
    return base::Fail(base::New(kNoImage));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read shot.png: %w", base::Errno(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file can still grow after fstat, so the total is checked again with each block read.
    if (static_cast<int64_t>(data.size()) > kLargestShot) return base::Fail(base::New(kNoImage));
  }
  // Reached when the file was cut to nothing between fstat and the first read.
  if (data.empty()) return base::Fail(base::New(kNoImage));
  return data;
}

}  // namespace

base::Duration& wpShotDeadline() {
  static base::Duration limit(40 * base::Duration::Second);
  return limit;
}

std::string WPScreenshotResult::Text() const {
  if (!Available)
    return "WORDPRESS SCREENSHOTS\n  no headless browser on this node — site cards will have no thumbnail, everything "
           "else is unaffected.\n  " +
           Hint;
  std::string out = base::Sprintf("WORDPRESS SCREENSHOTS (%s)\n", Browser);
  for (const WPShot& s : Shots) {
    // Sizes are whole kB, rounded down: 150000 bytes print as 146 kB.
    if (!s.Error.empty()) out += base::Sprintf("  %-38s failed: %s\n", s.Site, s.Error);
    else out += base::Sprintf("  %-38s %s (%d kB)\n", s.Site, s.Path, s.Bytes / 1024);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string wpFindBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
    if (auto path = sys::LookPath(name)) return *path;
  return "";
}

// A 1200 by 900 window at scale factor 1 gives an image of as many pixels. The virtual time budget
// counts milliseconds of the page's own clock, not of real time, so wpShotDeadline is still needed
// to bound the wait.
std::vector<std::string> wpBrowserArgs(const std::string& profile, const std::string& shot, const std::string& url) {
  return {"--headless=new",
          "--disable-gpu",
          "--no-sandbox",
          "--no-first-run",
          "--disable-dev-shm-usage",
          "--hide-scrollbars",
          "--force-device-scale-factor=1",
          "--user-data-dir=" + profile,
          base::Sprintf("--window-size=%d,%d", 1200, 900),
          "--virtual-time-budget=8000",
          "--screenshot=" + shot,
          url};
}

// Path, Bytes and At are filled in only after the image is stored, so an empty Error means there
// is a file; wpScreenshot relies on this when it updates the cards.
WPShot wpCapture(const opreg::Ctx& ctx, const std::string& browser, const WPRecord& rec) {
  WPShot shot{.Site = rec.ID};
  auto failed = [&](const base::Error& err) {
    shot.Error = textfmt::shortErr(err);
    return shot;
  };
  auto dom = state::LoadDomain(rec.Domain);
  if (!dom) return failed(dom.error());
  auto acc = state::LoadAccount(dom->Account);
  if (!acc) return failed(acc.error());
  auto ids = sys::userIDs(acc->Username);
  if (!ids) return failed(ids.error());
  Scratch scratch;
  const std::string home = "/home/" + acc->Username;
  if (base::Error err = makeScratch(scratch, paths::At(home), ids->uid, ids->gid)) return failed(err);
  // The browser sees the directory by its real name.
  const std::string dir = home + "/" + scratch.name;
  const std::string target = wpScreenshotPath(rec.ID);
  // Copied once, so that the deadline and the timeout message speak of the same limit.
  const base::Duration limit = wpShotDeadline();
  // HOME is the scratch directory as well, so what the browser writes below its home goes away
  // with the capture.
  sys::Command cmd{.program = browser,
                   .args = wpBrowserArgs(dir + "/profile", dir + "/shot.png", rec.URL),
                   .env = std::vector<std::string>{"HOME=" + dir, "USER=" + acc->Username,
                                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LANG=C.UTF-8"}};
  cmd.out = sys::Stream::Null;
  cmd.err = sys::Stream::Capture;
  cmd.new_group = true;
  cmd.uid = ids->uid;
  cmd.gid = ids->gid;
  cmd.supplementary_gid = ids->gid;
  cmd.dir = dir;
  const std::string user = acc->Username;
  cmd.started = [user](pid_t pid) { sys::placeInAccountSlice(pid, user); };
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  cmd.pipe_grace = base::Duration(2 * base::Duration::Second);
  // The browser runs as the account, so in her cage like every program of hers.
  sys::Completed done = sys::runAsAccountUser(user, cmd);
  // Tested before done.err, so that a run cut off by the deadline is reported as such and not by
  // what the browser had printed.
  if (done.timed_out) return failed(base::Errorf("the page did not render within %s", limit.String()));
  if (done.err) {
    // What the browser printed is preferred to the run's own error, which is used only when
    // standard error is blank.
    const std::string_view err = base::ascii::TrimSpace(done.errout);
    if (!err.empty()) {
      shot.Error = textfmt::firstLines(err, 2);
      return shot;
    }
    return failed(done.err);
  }
  auto data = readCapture(scratch.dir);
  if (!data) return failed(data.error());
  // The stored thumbnail is first touched here, with the whole image in memory: any failure before
  // this line leaves an earlier picture as it was.
  if (auto w = base::WriteFileAtomic(paths::At(target), *data, 0600, {.sync = false}); !w) return failed(w.error());
  shot.Path = target;
  shot.Bytes = static_cast<int64_t>(data->size());
  shot.At = base::Time::Now().UTC();
  ctx.Logf("captured %s (%d kB)", rec.ID, shot.Bytes / 1024);
  return shot;
}

base::Result<WPScreenshotResult> wpScreenshot(opreg::Ctx& ctx, const WPScreenshotParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  WPScreenshotResult out;
  // Looked up before the sites are selected, so a node without a browser gets a successful result
  // with a hint, even for a site id that does not exist.
  out.Browser = wpFindBrowser();
  if (out.Browser.empty()) {
    out.Hint =
        "install one with `apt-get install -y chromium` and run this again; nothing else in the toolkit depends on it";
    return out;
  }
  out.Available = true;
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  const std::string dir = paths::At("/var/lib/kelvra/wp/screenshots");
  if (base::Error err = base::MkdirAll(dir, 0750)) return base::Fail(err);
  // Captured outside the registry lock (up to 40 seconds a site); only the
  // card's picture fields are written back, into the records as they are then.
  for (const WPRecord* rec : sel->recs) out.Shots.push_back(wpCapture(ctx, out.Browser, *rec));
  if (sel->recs.empty()) return out;
  base::Error err = wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    for (const WPShot& s : out.Shots) {
      // A failed shot is skipped, which keeps the card's earlier picture, and so is a site whose
      // record is gone by the time the captures end.
      WPRecord* rec = s.Error.empty() ? reg.Get(s.Site) : nullptr;
      if (!rec) continue;
      if (!rec->Card) rec->Card.emplace();
      rec->Card->Screenshot = s.Path;
      rec->Card->ScreenshotAt = s.At;
    }
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace kelvra::wp
