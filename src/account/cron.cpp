/*
 * Reads, splits, rewrites and installs the crontab of an account, and works out when its schedules
 * run. parseCrontab divides the text from readCrontab at a marker line into kept lines and managed
 * jobs; renderCrontab writes the kept lines back and builds the managed block anew, and
 * writeCrontab hands the result to the crontab binary. A managed job is stored twice, as a
 * metadata line and as the entry cron runs, and is read back from the metadata. Jobs read from
 * text pass through annotateSchedule, which uses parseSchedule, minGap and nextRuns to add
 * warnings and coming starts.
 */
#include "account/cron.hpp"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "account/encoding.hpp"
#include "account/homefs.hpp"
#include "account/tree.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "state/php.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::account {

namespace {

std::string_view trim(std::string_view s) { return textfmt::TrimSpace(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isEnvLine(std::string_view line) {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*\\s*=");
  return re2::RE2::PartialMatch(line, re);
}

struct Field {
  const char* name;
  int lo, hi;
};
// The index is the field position used by cronValue, parseCronField and CronSchedule::sets, so the
// order must not change. Bounds are inclusive; day of week goes up to 7, which parseSchedule folds
// into 0.
constexpr Field kFields[5] = {{"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12},
                              {"day of week", 0, 7}};

const std::map<std::string, int>& cronNames() {
  static const std::map<std::string, int> names{
      {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7},
      {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}, {"sun", 0}, {"mon", 1},
      {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}};
  return names;
}

// Expects the name in lower case with its @. @reboot is not in the table because it has no
// five-field form; parseSchedule deals with it before calling this.
std::optional<std::string_view> macro(const std::string& name) {
  static const std::map<std::string, std::string_view> macros{
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"}};
  auto it = macros.find(name);
  if (it == macros.end()) return std::nullopt;
  return it->second;
}

// The results are views into s, so its text must outlive them. splitCronEntry relies on this when
// it computes an offset from a field's address.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional leading plus sign.
std::optional<int> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A plus sign alone is empty by now and refused. Nine digits give at most 999,999,999, which
  // fits an int, so the sum below cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string rfc3339(std::time_t t) { return base::Time::Unix(int64_t(t)).Local().RFC3339(); }

}  // namespace

// ---- reading and installing --------------------------------------------------------

base::Error crontabOverBound(std::string_view user, std::string_view why) {
  return opreg::Fail("file_too_large", "", base::Sprintf("reading the crontab of %s: %s", user, why));
}

bool cronAvailable() { return bool(sys::LookPath("crontab")); }

// A node without the crontab binary and a user without a crontab both give an empty string, not an
// error, so callers see them as a crontab with no lines.
base::Result<std::string> readCrontab(const std::string& user) {
  if (!cronAvailable()) return std::string();
  // Past the bound nothing more is kept, but line lengths are still
  // followed, so an overlong line is named as such.
  std::string out;
  bool over = false;
  // Both counters live outside the sink because a piece of output may end in the middle of a line.
  size_t line = 0, longest = 0;
  sys::Completed r = sys::Execute({.program = "crontab",
                                   .args = {"-u", user, "-l"},
                                   .out = sys::Stream::Capture,
                                   .err = sys::Stream::Capture,
                                   .out_sink = [&](std::string_view piece) {
                                     for (char c : piece) line = c == '\n' ? 0 : line + 1, longest = std::max(longest, line);
                                     if (over || out.size() + piece.size() <= kCrontabMaxBytes) {
                                       if (!over) out += piece;
                                       return;
                                     }
                                     over = true;
                                     out = std::string();
                                   }});
  // Tested before the total size, so a crontab that breaks both bounds is reported for its
  // overlong line, the more precise of the two reasons.
  if (longest > kCronMaxLine) return base::Fail(crontabOverBound(user, kLineTooLong));
  if (over)
    return base::Fail(crontabOverBound(
        user, base::Sprintf("it holds more than %d bytes; shorten it with crontab -e", static_cast<int64_t>(kCrontabMaxBytes))));
  if (!r.err) return out;
  if (!base::As<sys::ExitError>(r.err)) return base::Fail(r.err);
  // crontab -l exits with an error when the user has no crontab, so this message is the normal
  // empty case and other failures are passed on.
  if (lower(r.errout).find("no crontab") != std::string::npos) return std::string();
  return base::Fail(base::Errorf("reading the crontab of %s: %s", user, textfmt::firstLine(r.errout)));
}

// Cron is installed and the account's tmp directory made before the text is installed, because the
// text from renderCrontab names that directory in TMPDIR.
base::Error writeCrontab(opreg::Ctx& ctx, const state::Account& account, const std::string& text) {
  if (base::Error err = ensureCron(ctx)) return err;
  if (base::Error err = ensureAccountTmp(account.Username)) return err;
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so afterwards pattern is the real directory name,
  // used for the file and for the removal.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvra-cronXXXXXX";
  if (!::mkdtemp(pattern.data())) return base::PathError("mkdtemp", pattern, errno);
  const std::string file = pattern + "/crontab";
  base::Error err;
  // Neither branch returns early: the error is kept until the temporary directory has been
  // removed.
  if (auto w = base::WriteFileAtomic(file, text, 0600); !w) {
    err = w.error();
  } else if (base::Error run = sys::RunQ("crontab", {"-u", account.Username, file})) {
    err = base::Errorf("installing the crontab of %s: %s", account.Username, textfmt::firstLine(run.Message()));
  }
  (void)removeTree(pattern);
  return err;
}

// ---- splitting and writing -----------------------------------------------------------

namespace {
// The views drop the line feed and one carriage return before it. A final line break adds no empty
// line: "a\r\nb\n" gives a and b.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}
}  // namespace

std::string crontabTooLong(std::string_view text) {
  for (std::string_view line : linesOf(text))
    if (line.size() > kCronMaxLine) return kLineTooLong;
  return "";
}

bool cronScaffolding(std::string_view line) {
  std::string_view t = trim(line);
  return t.empty() || t.starts_with("#") || t.starts_with("PATH=") || t.starts_with("TMPDIR=") ||
         t.starts_with("MAILTO=");
}

// The prefix is 11 characters long, hence the substr. Bad base64, bad JSON or a missing ID or
// Schedule gives nullopt, and parseCrontab then treats the line like any other in the block.
std::optional<cronMeta> parseCronMeta(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.starts_with("#kelvra:v1 ")) return std::nullopt;
  auto json = base64Decode(trim(t.substr(11)));
  if (!json) return std::nullopt;
  cronMeta m;
  if (!base::UnmarshalJSON(*json, m)) return std::nullopt;
  if (m.ID.empty() || m.Schedule.empty()) return std::nullopt;
  return m;
}

// The job's values come from the metadata alone; entry is just stored in Line. A hand edit to the
// entry therefore does not change the job, and the next render overwrites it.
CronJob jobFromMeta(std::string_view entry, bool enabled, const cronMeta& m) {
  CronJob j{.ID = m.ID, .Schedule = m.Schedule, .Kind = m.Kind, .Command = m.Command, .URL = m.URL,
            .Script = m.Script, .Domain = m.Domain, .PHP = m.PHP, .Mail = m.Mail, .MailTo = m.MailTo,
            .Description = m.Description, .Enabled = enabled, .Line = std::string(entry), .Managed = true};
  annotateSchedule(j);
  return j;
}

std::optional<std::pair<std::string, std::string>> splitCronEntry(std::string_view line) {
  if (line.starts_with("@")) {
    auto f = fieldsOf(line);
    if (f.size() < 2) return std::nullopt;
    // The first field is a view into line, so its end address minus line's start is the offset
    // where the command begins: 6 for "@daily run a", which leaves "run a" after trimming.
    return std::make_pair(std::string(f[0]), std::string(trim(line.substr(f[0].data() + f[0].size() - line.data()))));
  }
  std::string schedule;
  size_t i = 0;
  // Takes five words and joins them with single blanks. If a word is missing, or the line ends
  // with the fifth, there is no command and the line is no entry.
  for (int n = 0; n < 5; n++) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j == i || j == line.size()) return std::nullopt;
    if (n) schedule += ' ';
    schedule += line.substr(i, j - i);
    i = j;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  if (i == line.size()) return std::nullopt;
  return std::make_pair(schedule, std::string(line.substr(i)));
}

// The ID is a hash of the trimmed line, so it stays the same from one read to the next until the
// line itself is edited.
std::optional<CronJob> foreignJob(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.starts_with("#") || isEnvLine(t)) return std::nullopt;
  auto split = splitCronEntry(t);
  if (!split) return std::nullopt;
  CronJob j{.ID = "foreign-" + shortHash(t), .Schedule = split->first, .Kind = "command", .Command = split->second,
            .Mail = "always", .Enabled = true, .Line = std::string(t), .Managed = false};
  annotateSchedule(j);
  return j;
}

cronFile parseCrontab(std::string_view text) {
  cronFile f;
  auto lines = linesOf(text);
  // Never set back to false: the block has no end marker, so it runs from the marker to the end of
  // the text.
  bool inBlock = false;
  // Preserved takes the line whatever it holds, since it is what renderCrontab writes back.
  // Foreign is just a reading of those lines and leaves out overlong ones and those that are no
  // entry.
  auto keep = [&](std::string_view line) {
    f.Preserved.emplace_back(line);
    if (line.size() <= kCronMaxLine)
      if (auto j = foreignJob(line)) f.Foreign.push_back(std::move(*j));
  };
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    std::string_view t = trim(line);
    if (t.starts_with(kCronMarker)) {
      inBlock = true;
      continue;
    }
    if (!inBlock) {
      keep(line);
      continue;
    }
    if (auto meta = parseCronMeta(line)) {
      // The entry belonging to the metadata is the next line that is neither blank nor an
      // assignment, which skips the MAILTO line that renderCrontab puts between them. With none
      // left, the job is kept as disabled.
      size_t e = i + 1;
      while (e < lines.size() && (trim(lines[e]).empty() || isEnvLine(trim(lines[e])))) e++;
      if (e == lines.size()) {
        f.Jobs.push_back(jobFromMeta("", false, *meta));
        continue;
      }
      std::string_view entry = trim(lines[e]);
      bool enabled = !entry.starts_with("#kelvra-off ");
      if (!enabled) entry.remove_prefix(12);
      f.Jobs.push_back(jobFromMeta(entry, enabled, *meta));
      // Jumps past the entry; otherwise the next round would read it again as a foreign job.
      i = e;
      continue;
    }
    if (cronScaffolding(line)) continue;
    // A line added by hand inside the block is not lost. It joins the preserved lines, so the next
    // render puts it above the marker.
    keep(line);
  }
  return f;
}

std::string renderCrontab(const cronFile& file, const std::string& user) {
  std::string preserved;
  for (const std::string& l : file.Preserved) preserved += l + "\n";
  if (file.Jobs.empty()) {
    size_t start = preserved.find_first_not_of('\n');
    return start == std::string::npos ? std::string() : preserved.substr(start);
  }
  std::string out = preserved;
  // Exactly one newline is added, and only if no blank line ends the preserved part. That blank
  // line is read back as preserved, so repeated reading and rendering does not make the gap grow.
  if (!preserved.empty() && !preserved.ends_with("\n\n")) out += "\n";
  out += std::string(kCronMarker) + "\n";
  out += "# Edit these in the panel. Lines above this marker are left alone.\n";
  out += "PATH=" + std::string(kCronPath) + "\n";
  out += "TMPDIR=" + accountTmpDir(user) + "\n";
  for (const CronJob& j : file.Jobs) {
    out += "\n";
    if (std::string c = cronCommentText(j.Description); !c.empty()) out += "# " + c + "\n";
    out += "#kelvra:v1 " + encodeCronMeta(j) + "\n";
    const std::string entry = j.Schedule + " " + renderCronCommand(j);
    if (j.Enabled) {
      // Written for each enabled job because a MAILTO holds for the entries after it. Mail "off"
      // gives an empty value, which stops cron's mail; otherwise a blank address becomes the user.
      std::string to = j.Mail == "off" ? "" : std::string(trim(j.MailTo));
      if (j.Mail != "off" && to.empty()) to = user;
      out += base::Sprintf("MAILTO=%q\n", to);
      out += entry + "\n";
    } else {
      out += "#kelvra-off " + entry + "\n";
    }
  }
  return out;
}

// ---- jobs as entries -----------------------------------------------------------------

std::string shortHash(std::string_view text) { return hexLower(sha256(text).substr(0, 6)); }

// The NUL bytes keep the parts apart: without them the kind and payload "ab" and "c" would hash
// like "a" and "bc". The result is 6 bytes as 12 hex digits.
std::string cronJobID(std::string_view schedule, std::string_view kind, std::string_view payload) {
  std::string s(schedule);
  s += '\0';
  s += kind;
  s += '\0';
  s += payload;
  return shortHash(s);
}

// A single quote cannot occur inside single quotes, so it is written as close, escaped quote,
// reopen: it's becomes 'it'\''s'. Empty input gives ''.
std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string cronPHPBinary(std::string_view version) {
  std::string cli = state::PHPCLIFor(version);
  return cli.empty() ? "php" : cli;
}

std::string cronPayload(const CronJob& job) {
  if (job.Kind == "php") return cronPHPBinary(job.PHP) + " " + shellQuote(job.Script);
  if (job.Kind == "url") return "curl -fsS --max-time 300 " + shellQuote(job.URL);
  return job.Command;
}

// Cron turns a bare % in a command into a line break. "date +%F" becomes "date +\%F", while a %
// that already has a backslash in front is left alone.
std::string escapeCronPercent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && (i == 0 || text[i - 1] != '\\')) out += '\\';
    out += text[i];
  }
  return out;
}

// For "always" and "errors" the shell wrapper captures output and exit status, prints as the mode
// asks and exits with the payload's own status. Escaping comes last because the wrapper's printf
// formats contain % too.
std::string renderCronCommand(const CronJob& job) {
  const std::string payload = cronPayload(job);
  std::string cmd;
  if (job.Mail == "always")
    cmd = "__out=$(" + payload + " 2>&1); __rc=$?; printf '%s\\n' \"$__out\"; printf 'kelvra: exit %d\\n' \"$__rc\"; exit $__rc";
  else if (job.Mail == "errors")
    cmd = "__out=$(" + payload + " 2>&1); __rc=$?; [ $__rc -eq 0 ] || { printf '%s\\n' \"$__out\"; exit $__rc; }";
  else
    cmd = payload;
  return escapeCronPercent(cmd);
}

// A line break would end the comment and let the rest of the description be read as a crontab
// entry, so it becomes a blank. The result is at most 200 bytes.
std::string cronCommentText(std::string_view text) {
  std::string out(trim(text));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  if (out.size() > 200) out.resize(200);
  return out;
}

std::string encodeCronMeta(const CronJob& j) {
  cronMeta m{j.ID, j.Schedule, j.Kind, j.Command, j.URL, j.Script, j.Domain, j.PHP, j.Mail, j.MailTo,
             cronCommentText(j.Description)};
  auto json = base::TryMarshalJSON(base::RefOf(m));
  if (!json) return "";
  return base64Encode(*json);
}

// ---- schedules -----------------------------------------------------------------------

base::Result<int> cronValue(std::string_view text, int position) {
  std::string_view t = trim(text);
  if (position == 3 || position == 4) {
    auto it = cronNames().find(lower(t));
    if (it != cronNames().end()) return it->second;
  }
  if (auto v = decimal(t)) return *v;
  return base::Fail(base::Errorf("%q is not a number", std::string(t)));
}

base::Result<std::set<int>> parseCronField(std::string_view text, int position) {
  const Field& f = kFields[position];
  std::set<int> out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view item = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item.empty()) return base::Fail(base::Errorf("empty value in %q", std::string(text)));
    std::string_view range = item;
    int step = 1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view st = item.substr(slash + 1);
      auto v = decimal(st);
      // A step of 0 has to be refused here, as the loop that fills the set would never end.
      if (!v || *v <= 0) return base::Fail(base::Errorf("%q is not a step", std::string(st)));
      step = *v;
    }
    int lo, hi;
    if (range == "*") {
      lo = f.lo;
      hi = f.hi;
    } else {
      size_t dash = range.find('-');
      auto s = cronValue(range.substr(0, dash), position);
      if (!s) return base::Fail(s.error());
      lo = *s;
      if (dash != std::string_view::npos) {
        auto e = cronValue(range.substr(dash + 1), position);
        if (!e) return base::Fail(e.error());
        hi = *e;
      } else {
        // A start with a step runs to the end of the field: minute "5/15" gives 5, 20, 35 and 50.
        // A plain "5" is just itself.
        hi = step > 1 ? f.hi : lo;
      }
      if (lo < f.lo || hi > f.hi || hi < lo)
        return base::Fail(base::Errorf("%q is outside %d-%d", std::string(range), int64_t(f.lo), int64_t(f.hi)));
    }
    for (int v = lo; v <= hi; v += step) out.insert(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

base::Result<CronSchedule> parseSchedule(std::string_view expression) {
  std::string_view t = trim(expression);
  if (t.empty()) return base::Fail(base::New("the schedule is empty"));
  // The schedule is written into the crontab as given: a line break there
  // would end the entry and start another.
  for (unsigned char c : t)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return base::Fail(base::New("a schedule is one line: it may not hold a line break or a control character"));
  CronSchedule s;
  std::string expanded(t);
  if (t.starts_with("@")) {
    std::string key = lower(t);
    if (key == "@reboot") {
      // The sets stay empty for @reboot, so callers must look at this flag before using them, as
      // nextRuns and annotateSchedule do.
      s.reboot = true;
      return s;
    }
    auto m = macro(key);
    if (!m) return base::Fail(base::Errorf("%q is not a schedule cron understands", std::string(t)));
    expanded = std::string(*m);
  }
  auto fields = fieldsOf(expanded);
  if (fields.size() != 5)
    return base::Fail(base::Errorf(
        "a schedule has five fields (minute hour day-of-month month day-of-week), this has %d", int64_t(fields.size())));
  for (int i = 0; i < 5; i++) {
    auto set = parseCronField(fields[i], i);
    if (!set) return base::Fail(base::Errorf("%s: %w", kFields[i].name, set.error()));
    s.sets[i] = std::move(*set);
  }
  // Both 0 and 7 mean Sunday, so "5-7" becomes 0, 5, 6. A "*" shrinks from eight values to seven,
  // the size by which minGap and dayMatches recognise an unrestricted weekday.
  if (s.sets[4].erase(7)) s.sets[4].insert(0);
  return s;
}

// Gives the shortest distance in minutes between starts, or 0 for fewer than two a day. The step
// over midnight counts only if the job runs daily: "0 1,23 * * *" starts at 60 and 1380, 1320
// apart, but 60 - 1380 + 1440 = 120 is shorter.
int64_t minGap(const CronSchedule& s) {
  std::vector<int> starts;
  for (int h : s.sets[1])
    for (int m : s.sets[0]) starts.push_back(h * 60 + m);
  std::sort(starts.begin(), starts.end());
  if (starts.size() < 2) return 0;
  int gap = 1440;
  for (size_t i = 1; i < starts.size(); i++) gap = std::min(gap, starts[i] - starts[i - 1]);
  if (s.sets[2].size() == 31 && s.sets[3].size() == 12 && s.sets[4].size() == 7) {
    int wrap = starts.front() - starts.back() + 1440;
    if (wrap > 0 && wrap < gap) gap = wrap;
  }
  return gap;
}

namespace {
// Follows cron's rule: when day of month and weekday are both restricted, either may match, so "0
// 0 13 * 5" runs on the 13th and on Fridays. Restricted is judged by set size, so "1-31" counts
// like "*".
bool dayMatches(int mday, int mon, int wday, const CronSchedule& s) {
  if (!s.sets[3].count(mon)) return false;
  const bool domR = s.sets[2].size() < 31, dowR = s.sets[4].size() < 7;
  const bool dom = s.sets[2].count(mday) > 0, dow = s.sets[4].count(wday) > 0;
  if (domR && dowR) return dom || dow;
  if (domR) return dom;
  if (dowR) return dow;
  return true;
}
}  // namespace

bool cronMatches(const std::tm& t, const CronSchedule& s) {
  return s.sets[0].count(t.tm_min) && s.sets[1].count(t.tm_hour) && dayMatches(t.tm_mday, t.tm_mon + 1, t.tm_wday, s);
}

// Walks days rather than minutes: one local-time conversion per day, and per
// matching wall-clock minute the one or two instants (a repeated hour in
// autumn) that show it, so the starts equal those of a minute walk.
std::vector<std::time_t> nextRuns(std::time_t now, int count, const CronSchedule& s) {
  std::vector<std::time_t> out;
  if (s.reboot || count <= 0) return out;
  // The next whole minute, strictly after now: 125 gives 125 - 5 + 60 = 180, and 120 also gives
  // 180. The second modulo keeps the remainder positive for times before 1970.
  const std::time_t start = now - ((now % 60) + 60) % 60 + 60;
  std::tm lim{};
  ::localtime_r(&now, &lim);
  lim.tm_year += 1;
  lim.tm_isdst = -1;
  const std::time_t limit = std::mktime(&lim);
  std::tm day{};
  ::localtime_r(&start, &day);
  // Noon is the anchor because a clock change around midnight cannot push it onto another date
  // when days are added.
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  for (int n = 0; n < 400 && int(out.size()) < count; n++) {
    std::tm d = day;
    d.tm_mday += n;
    std::time_t noon = std::mktime(&d);
    if (noon - 13 * 3600 >= limit) break;
    if (!dayMatches(d.tm_mday, d.tm_mon + 1, d.tm_wday, s)) continue;
    // Hour by hour: every instant of an hour comes before the next hour's,
    // also in a repeated autumn hour.
    for (int h : s.sets[1]) {
      std::vector<std::time_t> found;
      for (int m : s.sets[0]) {
        std::tm c = d;
        c.tm_hour = h;
        c.tm_min = m;
        c.tm_sec = 0;
        c.tm_isdst = -1;
        const std::time_t guess = std::mktime(&c);
        // The wall-clock minute may stand for no instant (spring gap) or
        // for two an hour apart (autumn repeat).
        for (std::time_t t : {guess - 3600, guess, guess + 3600}) {
          std::tm back{};
          ::localtime_r(&t, &back);
          // Converting back to local time is the real test. In the spring gap no candidate shows
          // the wanted minute and none is kept; in the autumn repeat two do.
          if (back.tm_hour == h && back.tm_min == m && back.tm_mday == d.tm_mday && back.tm_mon == d.tm_mon &&
              t >= start && t < limit)
            found.push_back(t);
        }
      }
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      for (std::time_t t : found) {
        if (int(out.size()) == count) return out;
        out.push_back(t);
      }
      if (int(out.size()) == count) return out;
    }
  }
  return out;
}

// Adds to the job's Warnings and NextRuns without emptying them first on the normal path, so it is
// meant for a freshly built job. A gap of 0 gives no warning.
void annotateSchedule(CronJob& job) {
  auto s = parseSchedule(job.Schedule);
  if (!s) {
    job.Warnings.push_back("this schedule is not one cron understands: " + s.error().Message());
    return;
  }
  if (s->reboot) {
    job.NextRuns.clear();
    return;
  }
  job.EveryMinutes = minGap(*s);
  if (job.EveryMinutes >= 1 && job.EveryMinutes <= 4)
    job.Warnings.push_back(base::Sprintf(
        "this runs every %d minute(s); a job that starts before the last one finished piles up", job.EveryMinutes));
  for (std::time_t t : nextRuns(std::time(nullptr), 3, *s)) job.NextRuns.push_back(rfc3339(t));
}

// ---- the account's temporary directory ------------------------------------------------

namespace {
// The strings in the returned passwd point into buf, so the caller must keep buf alive and
// unchanged while it uses them.
std::optional<passwd> lookUp(const std::string& user, std::string& buf) {
  buf.assign(16384, '\0');
  passwd pw{}, *out = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return pw;
}
}  // namespace

std::string accountTmpDir(const std::string& user) {
  std::string buf;
  auto pw = lookUp(user, buf);
  if (!pw || !pw->pw_dir) return "/home/" + user + "/tmp";
  std::string home = pw->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/tmp";
}

// An unknown user is not an error here: nothing is created and nullptr is returned. Otherwise the
// directory belongs to the account, with mode 0700.
base::Error ensureAccountTmp(const std::string& user) {
  std::string buf;
  auto pw = lookUp(user, buf);
  if (!pw || !pw->pw_dir) return nullptr;
  return ensureDirBeneath(pw->pw_dir, "tmp", int(pw->pw_uid), int(pw->pw_gid), 0700, ownWholePath);
}

base::Error ensureCron(opreg::Ctx& ctx) {
  if (sys::LookPath("crontab")) return nullptr;
  ctx.Logf("installing cron: this node has no crontab binary and the account has scheduled jobs");
  if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "cron"})) return err;
  (void)sys::EnableNow({"cron"});
  // Looked up again because a successful package installation does not by itself prove that the
  // binary can be found.
  if (!sys::LookPath("crontab")) return base::New("cron was installed but crontab is still not on PATH");
  return nullptr;
}

}  // namespace kelvra::account
