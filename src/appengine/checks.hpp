// The comparison of a site before and after a change: one HTTP probe and
// the probe repeated until the site answers, marks of error logs and the
// text written to them since, and three verdicts ("pass", "warn", "fail")
// with a one-line detail: new PHP errors in the logs, each probe's status
// and speed against its baseline, and each page's body against its
// baseline. Nothing here changes the node or reports an error: a site that
// does not answer or a log that cannot be read is part of the result.
//
// The callers' order: probe the baseline and mark the logs before the
// change; fetch every baseline URL again after it; then ask for verdicts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::appengine {

// The most of a probe's body read.
inline constexpr int64_t kProbeBodyLimit = 524288;
// The newest bytes of one log read per mark.
inline constexpr int64_t kLogSinceLimit = 262144;

// One HTTP probe. A failed probe (Err set) has Status 0, Length 0 and no
// Body; its Millis is set all the same.
struct appProbeResult {
  std::string URL;     // as asked for
  int Status = 0;      // 0: no answer
  int64_t Millis = 0;  // until the answer's headers came, or the request failed
  int64_t Length = 0;  // body bytes read, at most kProbeBodyLimit
  std::string Body;    // the bytes read, only for an HTML-like answer
  std::string Err;
};

// A GET that follows no redirect, within 15 seconds; never fails otherwise.
appProbeResult appFetch(const std::string& url);
// The Content-Type (lower-cased) holds "text/html" or "xml", or is empty.
bool isHTMLish(std::string_view contentType);
// Up to five appFetch, sleeping 2 seconds before each after the first: the
// first without an error and with a status of 1 to 499, else the fifth.
appProbeResult appSettledProbe(const std::string& url);

// The size of a log before a change; a zero mark reads as nothing new.
struct appLogMark {
  std::string Path;
  int64_t Offset = 0;  // the size at the mark; 0 when it could not be examined
  bool Taken = false;
};
appLogMark appMarkLog(const std::string& path);
// What the log gained since the mark (from its start when it is now shorter),
// at most its newest `max` bytes; empty for a log not written yet, and the
// door's refusal for one that cannot be read (a link, a FIFO, another's file).
base::Result<std::string> appLogSince(const appLogMark& mark, int64_t max);

struct appVerdict {
  std::string Status;  // "pass", "warn" or "fail"
  std::string Detail;
};
struct appHTTPVerdictResult {
  std::string Status, Detail;
  int64_t Slowest = 0;  // the largest Millis of the answers
};

// New PHP fatals (fail) or warnings (warn) in the marked logs; a log that
// could not be read fails the check ("could not read <path>").
appVerdict appLogVerdict(const std::vector<appLogMark>& marks);
// Each baseline probe against the answer for its URL after the change.
appHTTPVerdictResult appHTTPVerdict(const std::vector<appProbeResult>& baseline,
                                    const std::map<std::string, appProbeResult>& after);
// Each page against its baseline: an application's error page (a marker,
// lower case), a lost "</html>", or a body under 40 % of what it was.
appVerdict appDOMVerdict(const std::vector<appProbeResult>& baseline,
                         const std::map<std::string, appProbeResult>& after, const std::vector<std::string>& markers);

// Whether the text holds any of the texts (plain, case-sensitive bytes).
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles);
// A single-quoted PHP string literal: backslashes doubled, quotes escaped.
std::string phpStringLiteral(std::string_view text);

}  // namespace kelvra::appengine
