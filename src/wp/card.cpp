/*
 * Measures a WordPress site and gathers the results in a card: PHP and certificate, core version
 * and update, plugins, themes and file integrity. A part that fails adds a line to the card's
 * errors and the rest goes on, except that without a WP-CLI runner the card ends with what the
 * domain record gave. Parsing and judging the tool's output are kept apart from running it, so
 * they work on plain text. Storing the card in the site's record is a separate step that carries
 * the old screenshot over.
 */
#include "wp/card.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ssl/store.hpp"
#include "state/domain.hpp"
#include "textfmt/text.hpp"
#include "wp/hooks.hpp"

namespace kelvra::wp {

namespace {

// The four line beginnings of a finding, in rank order.
constexpr std::pair<std::string_view, int> kFindings[] = {
    {"File doesn't verify against checksum:", 0},
    {"File should not exist:", 1},
    {"File doesn't exist:", 2},
    {"File is missing:", 2},
};

// The rank serves three purposes: below 3 a line counts as a finding, lower ranks sort first, and
// rank 0 decides the verdict. A new kind of finding must therefore stay below the fallback of 3.
int findingRank(std::string_view f) {
  for (auto [start, rank] : kFindings)
    if (f.starts_with(start)) return rank;
  return 3;
}

// A missing key and a value that is not a string both give the empty text, so one odd field does
// not spoil the whole list.
std::string field(const base::Node& rec, std::string_view key) {
  const base::Node* n = rec.Find(key);
  return n && n->kind == base::Node::Kind::String ? n->text : "";
}

}  // namespace

// Takes the null pointer that Find gives for a missing key; that and any value that is not a
// string become a default field instead of an error.
wpLooseField wpLooseField::From(const base::Node* n) {
  if (n && n->kind == base::Node::Kind::String) return {n->text};
  return {};
}

// The comparison is exact, so case and surrounding spaces count.
bool wpLooseField::Is(std::initializer_list<std::string_view> any) const {
  return std::find(any.begin(), any.end(), std::string_view(text)) != any.end();
}

// The dot goes after the first digit: "82" becomes "8.2". Text of one character or none is
// returned unchanged.
std::string wpDottedPHP(std::string_view series) {
  if (series.size() <= 1) return std::string(series);
  return std::string(series.substr(0, 1)) + "." + std::string(series.substr(1));
}

// Slashes and double dots become underscores, so the id stays one file name inside the directory:
// "../a/b" gives "__a_b". A single dot is kept.
std::string wpScreenshotPath(std::string_view id) {
  std::string name;
  for (size_t i = 0; i < id.size();) {
    if (id.substr(i, 2) == "..") {
      name += '_';
      i += 2;
    } else {
      name += id[i] == '/' ? '_' : id[i];
      i++;
    }
  }
  return "/var/lib/kelvra/wp/screenshots/" + name + ".jpg";
}

// A new measurement does not set the screenshot fields, so they are copied from the old card
// before it is replaced; otherwise each measurement would lose them.
void wpStoreCard(WPRecord& rec, WPCard card) {
  if (rec.Card) {
    card.Screenshot = rec.Card->Screenshot;
    card.ScreenshotAt = rec.Card->ScreenshotAt;
  }
  rec.Card = std::move(card);
}

base::Result<std::vector<WPComponent>> wpParseComponents(std::string_view json) {
  auto doc = base::ParseJSON(json);
  if (!doc) return base::Fail(doc.error());
  if (doc->kind != base::Node::Kind::List)
    return base::Fail(base::New("json: cannot unmarshal into a list: the answer is not a JSON array"));
  std::vector<WPComponent> out;
  for (const base::Node& item : doc->items) {
    // An entry that is no object is skipped, whereas an answer that is no array fails as a whole.
    if (item.kind != base::Node::Kind::Map) continue;
    WPComponent c{.Slug = field(item, "name"),
                  .Name = field(item, "title"),
                  .Status = field(item, "status"),
                  .Version = field(item, "version")};
    c.AutoUpdate = wpLooseField::From(item.Find("auto_update")).Is({"on", "enabled"});
    // The offered version is taken only when the update is marked available; otherwise Update
    // stays unset, even if the entry names a version.
    if (wpLooseField::From(item.Find("update")).Is({"available"})) c.Update = field(item, "update_version");
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const WPComponent& a, const WPComponent& b) { return a.Slug < b.Slug; });
  return out;
}

// The type is the singular word, used both as the WP-CLI command and, with an "s" added, in the
// note. A failure gives an empty list like a site with no entries; only the note tells them apart.
std::vector<WPComponent> wpComponents(const opreg::Ctx& ctx, WPRunner& r, std::string_view type, const wpNote& note) {
  const std::string t(type);
  auto out = r.run(ctx, {t, "list", "--format=json", "--fields=name,title,status,version,update,update_version,auto_update"});
  if (!out) {
    note(base::Sprintf("could not list %ss: %s", t, textfmt::shortErr(out.error())));
    return {};
  }
  // Blank output is not valid JSON, so it is answered as an empty list before the parser would
  // report it.
  if (base::ascii::TrimSpace(*out).empty()) return {};
  auto list = wpParseComponents(*out);
  if (!list) {
    note(base::Sprintf("the %s list did not parse: %v", t, list.error()));
    return {};
  }
  return std::move(*list);
}

// Drops a leading "Warning:" or "Error:", so "Warning: File should not exist: x.php" becomes "File
// should not exist: x.php". Lines that are no finding, such as a closing summary, give the empty
// text.
std::string wpChecksumFinding(std::string_view line) {
  line = base::ascii::TrimSpace(line);
  if (line.starts_with("Warning:")) line.remove_prefix(8);
  if (line.starts_with("Error:")) line.remove_prefix(6);
  line = base::ascii::TrimSpace(line);
  return findingRank(line) < 3 ? std::string(line) : "";
}

WPChecksumResult wpChecksumVerdict(std::string_view output, const base::Error& error) {
  // The error alone decides this: a run that succeeded is "ok" whatever it printed.
  if (!error) return {.status = "ok"};
  std::vector<std::string> found;
  // The bound includes the size itself, so empty output still makes one empty line; a last line
  // without a newline is read as well.
  for (size_t start = 0; start <= output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (std::string f = wpChecksumFinding(output.substr(start, end - start)); !f.empty()) found.push_back(std::move(f));
    start = end + 1;
  }
  // An error without a single finding means the check itself did not work, which says nothing
  // about the files.
  if (found.empty())
    return {.status = "unknown", .message = "core checksums could not be verified: " + textfmt::shortErr(error)};
  // Sorting must come before the verdict and the cut: the front then has the lowest rank, and the
  // 20 kept are the gravest. Being stable, it leaves equal ranks in the order of the output.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return findingRank(a) < findingRank(b); });
  WPChecksumResult res{.status = findingRank(found.front()) == 0 ? "modified" : "fileset"};
  // With 25 findings, 20 stay and a line about 5 more follows, 21 entries in all; exactly 20 are
  // left alone.
  if (found.size() > 20) {
    const size_t more = found.size() - 20;
    found.resize(20);
    found.push_back(base::Sprintf("(… and %d more; `kelvctl wp verify --site <id>` prints them all)", more));
  }
  res.files = std::move(found);
  return res;
}

WPChecksumResult wpChecksums(const opreg::Ctx& ctx, WPRunner& r) {
  WPRunner::Raw raw = r.runRaw(ctx, {"core", "verify-checksums"});
  // Findings may be on either stream, so both are read; the newline keeps the last line of one
  // from running into the first of the other.
  return wpChecksumVerdict(raw.err + "\n" + raw.out, raw.error);
}

WPCard wpMeasure(const opreg::Ctx& ctx, const WPRecord& rec) {
  WPCard card{.CheckedAt = base::Time::Now().UTC()};
  // The lambda holds a reference to the local card, so it may be used only while this function
  // runs.
  auto note = [&card](const std::string& line) { card.Errors.push_back(line); };
  auto dom = state::LoadDomain(rec.Domain);
  if (!dom) {
    note(base::Sprintf("the domain %s is not on this node any more: %v", rec.Domain, dom.error()));
  } else {
    card.PHP = wpDottedPHP(dom->PHP);
    card.SSL = dom->SSL;
    // The days left are cut to whole ones, so 47 hours count as 1. Without a readable expiry
    // SSLDays is left as it was.
    if (dom->SSL) {
      if (auto end = ssl::certExpiry(dom->Name))
        card.SSLDays = end->Sub(base::Time::Now()).ns / base::Duration::Hour / 24;
    }
  }
  auto r = wpRunnerFor(ctx, rec);
  if (!r) {
    note(r.error().Message());
    return card;
  }

  if (auto v = (*r)->run(ctx, {"core", "version"})) {
    card.CoreVersion = std::string(base::ascii::TrimSpace(*v));
  } else {
    // The domain read above may have failed where the runner's own read
    // found it (it came or went in between): without it there is no
    // directory to read the version from.
    auto [version, readable] = dom ? wpVersionAt(wpSiteDir(*dom, rec)) : std::pair<std::string, bool>{};
    if (readable) {
      card.CoreVersion = version;
      note("WP-CLI could not run here, so the version was read from wp-includes/version.php: " +
           textfmt::shortErr(v.error()));
    } else {
      note("WP-CLI could not run here: " + textfmt::shortErr(v.error()));
    }
  }
  // The hook may be unset, and it needs a version to compare with. If it fails or names no
  // version, the update fields stay unset and no note is made.
  if (const auto& target = kHooks().CoreUpdateTarget; target && !base::ascii::TrimSpace(card.CoreVersion).empty()) {
    if (auto t = target(ctx, card.CoreVersion); t && !t->Version.empty()) {
      card.CoreUpdate = t->Version;
      card.CoreUpdateType = t->Type;
    }
  }
  card.Plugins = wpComponents(ctx, **r, "plugin", note);
  card.Themes = wpComponents(ctx, **r, "theme", note);
  WPChecksumResult sums = wpChecksums(ctx, **r);
  card.Integrity = sums.status;
  card.IntegrityFiles = std::move(sums.files);
  // Only the "unknown" verdict has a message; findings go into IntegrityFiles and not among the
  // errors.
  if (!sums.message.empty()) note(sums.message);
  return card;
}

}  // namespace kelvra::wp
