// Thumbnails of the site cards (wp.screenshot): each selected site's public
// URL is loaded in a headless Chromium or Chrome started as the site's
// account, inside its control group, in a scratch directory of the account
// (/home/<user>/.kelvra-shot-<random>, removed afterwards). The capture is
// read through that directory's descriptor, never by path, and stored as
// root at wpScreenshotPath (mode 0600; the name ends in ".jpg", the bytes
// are the browser's PNG). A node without such a browser says so and does
// nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"

namespace kelvra::wp {

struct WPScreenshotParams {
  std::string Site, Account;
};
KV_RECORD(WPScreenshotParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPShot {
  std::string Site, Path;
  int64_t Bytes = 0;
  base::Time At;
  std::string Error;
};
KV_RECORD(WPShot, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct WPScreenshotResult {
  bool Available = false;
  std::string Browser, Hint;
  std::vector<WPShot> Shots;
  std::string Text() const;
};
KV_RECORD(WPScreenshotResult, KV_FIELD(Available, R"(json:"available")"),
          KV_FIELD(Browser, R"(json:"browser,omitempty")"), KV_FIELD(Hint, R"(json:"hint,omitempty")"),
          KV_FIELD(Shots, R"(json:"shots,omitempty")"));

// How long one capture may take before the browser's process group is
// killed: 40 seconds. Only the test bed changes it.
base::Duration& wpShotDeadline();

// The first of chromium, chromium-browser, google-chrome and
// google-chrome-stable found on PATH; "" when none is.
std::string wpFindBrowser();
// The browser's arguments for a capture into `shot` with the profile in
// `profile`.
std::vector<std::string> wpBrowserArgs(const std::string& profile, const std::string& shot, const std::string& url);
// One site's capture; every problem is the shot's error.
WPShot wpCapture(const opreg::Ctx& ctx, const std::string& browser, const WPRecord& rec);
base::Result<WPScreenshotResult> wpScreenshot(opreg::Ctx& ctx, const WPScreenshotParams& p);

}  // namespace kelvra::wp
