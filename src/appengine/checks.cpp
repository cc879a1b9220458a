/*
 * Collects evidence about a site on both sides of a change and turns it into verdicts. appFetch
 * makes one request and appSettledProbe repeats it; their results feed appHTTPVerdict and
 * appDOMVerdict, which walk the baseline and look up each URL in the later answers. appMarkLog
 * keeps a log's size, appLogSince reads from there, and appLogVerdict sorts the new lines. No
 * state is kept between calls, so the caller has to hold the baseline and the marks across the
 * change.
 */
#include "appengine/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "appengine/probe.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {

namespace {

// Entries in both lists must be lower case: appLogVerdict lowers a line before searching it, so a
// capital here would never match.
const std::vector<std::string_view> kFatal = {"php fatal error",        "php parse error",          "php compile error",
                                              "allowed memory size of", "maximum execution time of", "uncaught error:",
                                              "uncaught exception"};
const std::vector<std::string_view> kWarning = {"php warning", "php notice", "php deprecated", "php recoverable"};

// The line cut at `max` bytes: its first max-1 bytes and "…".
std::string cutLine(const std::string& line, size_t max) {
  // `max` counts bytes of the line, not of the result: in UTF-8 the ellipsis takes three, so a cut
  // at 240 gives 239 + 3 = 242 bytes.
  if (line.size() <= max) return line;
  return line.substr(0, max - 1) + "…";
}

// For any status of zero or more these two are exact opposites: a 404 without Err is answered, a
// 500 or any Err is failing.
bool answered(const appProbeResult& p) { return p.Err.empty() && p.Status > 0 && p.Status < 500; }
bool failing(const appProbeResult& p) { return !p.Err.empty() || p.Status == 0 || p.Status >= 500; }

}  // namespace

bool isHTMLish(std::string_view contentType) {
  const std::string ct = base::ascii::ToLower(contentType);
  return ct.empty() || ct.find("text/html") != std::string::npos || ct.find("xml") != std::string::npos;
}

appProbeResult appFetch(const std::string& url) {
  appProbeResult r;
  r.URL = url;
  const auto start = std::chrono::steady_clock::now();
  auto millis = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Kept outside the client so that the head survives when Get ends in an error.
  bool gotHead = false;
  int status = 0;
  std::string contentType, body;
  appNoRedirectClient client;
  client.on_headers = [&](const http::Answer& head) {
    // An interim 1xx block is not the answer.
    if (gotHead && head.status < 200) return;
    // A later head overwrites an earlier one, so the final answer replaces a 1xx that came first,
    // Millis included.
    gotHead = true;
    status = head.status;
    contentType = head.Header("content-type");
    r.Millis = millis();
  };
  client.on_body = [&](const http::Answer&, std::string_view piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. A 600000-byte page
    // keeps its first 524288 bytes, and the piece that does not fit returns false.
    const size_t room = static_cast<size_t>(kProbeBodyLimit) - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    return piece.size() <= room;
  };
  auto answer = client.Get(url);
  // Without any headers there is nothing to keep, and on_headers never set Millis, so it is taken
  // here.
  if (!answer && !gotHead) {
    r.Millis = millis();
    r.Err = answer.error().Message();
    return r;
  }
  // A read error after the headers (the time-out included) keeps what was read.
  r.Status = answer ? answer->status : status;
  if (answer) contentType = answer->Header("content-type");
  // Counted before the move empties `body`, and for every content type, so a JSON answer has a
  // Length but no Body.
  r.Length = static_cast<int64_t>(body.size());
  if (isHTMLish(contentType)) r.Body = std::move(body);
  return r;
}

appProbeResult appSettledProbe(const std::string& url) {
  appProbeResult r;
  // A redirect or a 404 ends the loop at once. At 15 seconds a request, the worst case is 5 × 15 +
  // 4 × 2 = 83 seconds.
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    r = appFetch(url);
    if (r.Err.empty() && r.Status >= 1 && r.Status <= 499) return r;
  }
  return r;
}

appLogMark appMarkLog(const std::string& path) {
  // Taken stays true when the file cannot be examined: Offset 0 then makes a log created later
  // count as new from its first byte.
  appLogMark m{path, 0, true};
  // The path needs a slash, as directory and name are split at the last one.
  const size_t slash = path.rfind('/');
  if (auto st = homedoor::LstatIn(path.substr(0, slash), path.substr(slash + 1))) m.Offset = st->st_size;
  return m;
}

base::Result<std::string> appLogSince(const appLogMark& mark, int64_t max) {
  if (!mark.Taken) return std::string();
  // A log may lie in an account's hands: it is reached through the home
  // door, and anything but a regular file of hers or root's (a link, a FIFO
  // that would never end) cannot be read. A log not written yet holds
  // nothing new.
  struct stat st {};
  const size_t slash = mark.Path.rfind('/');
  auto opened = homedoor::OpenIn(mark.Path.substr(0, slash), mark.Path.substr(slash + 1), &st);
  if (!opened) {
    if (homedoor::Missing(opened.error())) return std::string();
    return base::Fail(opened.error());
  }
  const int fd = opened->get();
  // The shrink test comes before the cap. With a mark at 900 and `max` 50, a log of 1000 bytes is
  // read from 950; one rotated down to 100 goes to 0, then to 50.
  int64_t from = mark.Offset;
  if (st.st_size < from) from = 0;
  if (st.st_size - from > max) from = st.st_size - max;
  if (::lseek(fd, from, SEEK_SET) < 0) return base::Fail(base::Errorf("%s: %w", mark.Path, base::Errno(errno)));
  std::string out;
  char buf[65536];
  // The log may grow during the read, so the loop is bounded by `max` as well as by the end of the
  // file.
  while (static_cast<int64_t>(out.size()) < max) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(max - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("%s: %w", mark.Path, base::Errno(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

appVerdict appLogVerdict(const std::vector<appLogMark>& marks) {
  int fatals = 0, warnings = 0;
  std::string firstFatal, firstWarning;
  std::string unread;
  for (const appLogMark& m : marks) {
    // When the limit cuts the text, its first line may be a fragment, which is matched as it
    // stands.
    auto text = appLogSince(m, kLogSinceLimit);
    if (!text) {
      if (unread.empty()) unread = m.Path;
      continue;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // With no newline left, substr takes the whole rest, so an unfinished last line is judged
      // too.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const std::string lower = base::ascii::ToLower(line);
      if (base::ascii::TrimSpace(lower).empty()) continue;
      // Fatals are tried first, so a line matching both lists counts once, as a fatal. The lowered
      // copy is only for matching; the detail quotes the original.
      if (containsAny(lower, kFatal)) {
        if (fatals++ == 0) firstFatal = std::string(base::ascii::TrimSpace(line));
      } else if (containsAny(lower, kWarning)) {
        if (warnings++ == 0) firstWarning = std::string(base::ascii::TrimSpace(line));
      }
    }
  }
  // A log that could not be looked at is no proof the change left it clean.
  if (!unread.empty()) return {"fail", "could not read " + unread};
  if (fatals > 0)
    return {"fail", base::Sprintf("%d new PHP fatal(s) since the update: %s", fatals, cutLine(firstFatal, 240))};
  if (warnings == 0) return {"pass", "no new PHP errors in the site's logs"};
  return {"warn", base::Sprintf("%d new PHP warning(s) since the update: %s", warnings, cutLine(firstWarning, 200))};
}

appHTTPVerdictResult appHTTPVerdict(const std::vector<appProbeResult>& baseline,
                                    const std::map<std::string, appProbeResult>& after) {
  appHTTPVerdictResult out;
  for (const auto& [url, a] : after) out.Slowest = std::max(out.Slowest, a.Millis);
  std::vector<std::string> failures, warnings;
  int answering = 0;
  for (const appProbeResult& b : baseline) {
    auto it = after.find(b.URL);
    // A baseline URL absent from `after` gets an Err, and so counts as failing rather than being
    // skipped.
    const appProbeResult a = it == after.end() ? appProbeResult{.URL = b.URL, .Err = "no answer was fetched"} : it->second;
    // A page that failed before the change only warns, since the change did not break it.
    if (failing(a)) {
      if (!answered(b))
        warnings.push_back(base::Sprintf("%s was already failing before the update (%d)", b.URL, a.Status));
      else
        failures.push_back(
            base::Sprintf("%s: %d → %s", b.URL, b.Status, a.Err.empty() ? std::to_string(a.Status) : a.Err));
      continue;
    }
    answering++;
    // Both bounds must be passed: 100 to 3500 ms is slow, 1000 to 4000 is not (4000 is not above 4
    // × 1000), nor is 10 to 2900.
    if (a.Millis > 4 * b.Millis && a.Millis > 3000)
      warnings.push_back(base::Sprintf("%s went from %dms to %dms", b.URL, b.Millis, a.Millis));
  }
  if (!failures.empty()) {
    out.Status = "fail";
    out.Detail = textfmt::Join(failures, "; ");
  } else if (!warnings.empty()) {
    out.Status = "warn";
    out.Detail = textfmt::Join(warnings, "; ");
  } else {
    out.Status = "pass";
    out.Detail = base::Sprintf("%d probe(s) answer as they did before", answering);
  }
  return out;
}

appVerdict appDOMVerdict(const std::vector<appProbeResult>& baseline,
                         const std::map<std::string, appProbeResult>& after, const std::vector<std::string>& markers) {
  for (const appProbeResult& b : baseline) {
    auto it = after.find(b.URL);
    if (it == after.end()) continue;
    const appProbeResult& a = it->second;
    // Body is empty for failed probes and answers that are not HTML, so those never reach the size
    // test.
    if (a.Body.empty() || b.Body.empty()) continue;
    const std::string now = base::ascii::ToLower(a.Body), before = base::ascii::ToLower(b.Body);
    // Markers must be lower case, like the lowered pages, and count only if the baseline page
    // lacked them.
    for (const std::string& m : markers)
      if (now.find(m) != std::string::npos && before.find(m) == std::string::npos)
        return {"fail", base::Sprintf("%s now shows the application's %q page", b.URL, m)};
    if (before.find("</html>") != std::string::npos && now.find("</html>") == std::string::npos)
      return {"fail", base::Sprintf("%s no longer closes its </html> — the page is cut off mid-render", b.URL)};
    // Multiplying avoids rounding: from 10000 bytes, 3999 fails (399900 < 400000) and 4000 passes.
    // Baselines of 512 bytes or less are exempt.
    if (b.Length > 512 && a.Length * 100 < b.Length * 40)
      return {"fail", base::Sprintf("%s shrank from %d to %d bytes", b.URL, b.Length, a.Length)};
  }
  return {"pass", "the pages still render as much HTML as they did"};
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::string phpStringLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // An undoubled backslash at the end of the text would escape the closing quote and leave the
    // literal open.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace kelvra::appengine
