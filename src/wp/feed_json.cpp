// The feed's reader: one pass of nlohmann's event parser straight into the
// records, so a feed of 60 MiB is read without a document tree beside it.
// It follows the program's JSON decoding: unknown keys skipped, keys matched
// ignoring case, null leaving a field as it is, and a value of the wrong
// kind refused.
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "wp/feed.hpp"

namespace kelvra::wp {

namespace {

// The records a container stands for.
enum class In { Root, Sources, Source, Advisories, Advisory, Affected, Entry };

// Where the next value goes.
enum class Slot {
  // Some slots serve more than one table: ID comes from both kSourceKeys and kAdvisoryKeys, Name
  // from kSourceKeys and kEntryKeys. A slot therefore does not name a field by itself; the top of
  // the reader's stack says which record it belongs to.
  Skip, Format, GeneratedAt, Sources, Advisories,
  ID, Name, URL, License, Attribution, FetchedAt, Records, Fixture,
  Source, CVE, Title, Severity, CVSS, CWE, Published, Updated, Reference, Affected,
  Type, Slug, From, FromInclusive, To, ToInclusive, PatchedIn,
};

// A row in a key table. A new field needs a row, a Slot and a case in the setter for its kind, and
// also a case in want() unless it holds text.
struct named {
  std::string_view name;
  Slot slot;
};
constexpr named kRootKeys[] = {{"format", Slot::Format}, {"generated_at", Slot::GeneratedAt},
                               {"sources", Slot::Sources}, {"advisories", Slot::Advisories}};
constexpr named kSourceKeys[] = {{"id", Slot::ID},           {"name", Slot::Name},
                                 {"url", Slot::URL},         {"license", Slot::License},
                                 {"attribution", Slot::Attribution}, {"fetched_at", Slot::FetchedAt},
                                 {"records", Slot::Records}, {"fixture", Slot::Fixture}};
constexpr named kAdvisoryKeys[] = {{"id", Slot::ID},           {"source", Slot::Source},
                                   {"cve", Slot::CVE},         {"title", Slot::Title},
                                   {"severity", Slot::Severity}, {"cvss", Slot::CVSS},
                                   {"cwe", Slot::CWE},         {"published", Slot::Published},
                                   {"updated", Slot::Updated}, {"reference", Slot::Reference},
                                   {"affected", Slot::Affected}};
constexpr named kEntryKeys[] = {{"type", Slot::Type},
                                {"slug", Slot::Slug},
                                {"name", Slot::Name},
                                {"from", Slot::From},
                                {"from_inclusive", Slot::FromInclusive},
                                {"to", Slot::To},
                                {"to_inclusive", Slot::ToInclusive},
                                {"patched_in", Slot::PatchedIn}};

// Tries the exact spelling over the whole table first, then ignores case, so "Format" still finds
// Slot::Format. A key found by neither pass gives Skip, which makes the reader drop its value
// without an error.
template <size_t N>
Slot lookup(const named (&keys)[N], std::string_view key) {
  for (const named& k : keys)
    if (k.name == key) return k.slot;
  for (const named& k : keys)
    if (base::ascii::EqualFold(k.name, key)) return k.slot;
  return Slot::Skip;
}

// Keeps its place in three members: stack_ holds the open containers, slot_ the field the last key
// named, and skip_ the depth inside a value being dropped. For {"advisories": [{"cvss": 6.1}]} the
// stack grows to Root, Advisories, Advisory, the key sets slot_ to CVSS, and number_float writes
// to the last advisory. The callbacks return true even after a refused value, so parsing runs on;
// parse_error alone returns false.
class feedReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit feedReader(WPFeed& feed) : feed_(feed) {}

  base::Error err;       // the first refused value, or the parse error
  bool syntax = false;   // err is a parse error
  // Set only by an integer under "format" at the root. A null or a string there leaves it false,
  // and DecodeWPFeed then does not compare the number.
  bool sawFormat = false;

  // A null under a key leaves the field as it is; in a list of records it
  // is a record at its zero value.
  bool null() override {
    if (skipped() || !inRecords()) return true;
    // A null has no end event, so the record is opened and closed here. Left on the stack, it
    // would take the next element of the list for a value of its own.
    startRecord();
    stack_.pop_back();
    return true;
  }
  bool boolean(bool v) override { return skipped() || place("bool", [&](Slot s) { return setBool(s, v); }); }
  bool number_integer(number_integer_t v) override {
    return skipped() || place("number", [&](Slot s) { return setInt(s, v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return skipped() || place("number", [&](Slot s) {
             // Non-negative integers arrive here, and those above INT64_MAX do not fit setInt.
             // 9223372036854775808 goes on as a double, which cvss takes and format or records
             // refuse.
             if (v > static_cast<uint64_t>(INT64_MAX)) return setFloat(s, static_cast<double>(v));
             return setInt(s, static_cast<int64_t>(v));
           });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return skipped() || place("number", [&](Slot s) { return setFloat(s, v); });
  }
  bool string(string_t& v) override { return skipped() || place("string", [&](Slot s) { return setString(s, v); }); }
  bool binary(binary_t&) override { return refuse("binary"); }

  bool start_object(std::size_t) override {
    // Depth is counted so that the matching end is found. In "unknown": {"x": [1, {"y": null}]}
    // skip_ climbs to 3 and is back at 0 after the outer brace, where reading resumes.
    if (skip_) return ++skip_, true;
    if (stack_.empty()) return stack_.push_back(In::Root), true;
    if (inRecords()) return startRecord(), true;
    // No known key takes an object as its direct value, so one is refused here, while one under an
    // unknown key passes silently. Both are then skipped whole, so their inner keys cannot reach a
    // field.
    if (slot_ != Slot::Skip) refuse("object");
    return ++skip_, true;
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (stack_.empty()) return refuse("array"), ++skip_, true;
    if (!inRecords()) {
      In next;
      if (stack_.back() == In::Root && slot_ == Slot::Sources) {
        // Clearing makes a repeated key replace the earlier list instead of adding to it. The
        // advisories and affected lists below do the same.
        feed_.Sources.clear();
        next = In::Sources;
      } else if (stack_.back() == In::Root && slot_ == Slot::Advisories) {
        feed_.Advisories.clear();
        next = In::Advisories;
      } else if (stack_.back() == In::Advisory && slot_ == Slot::Affected) {
        feed_.Advisories.back().Affected.clear();
        next = In::Affected;
      } else {
        if (slot_ != Slot::Skip) refuse("array");
        return ++skip_, true;
      }
      return stack_.push_back(next), true;
    }
    refuse("array");
    return ++skip_, true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    // Keys inside a skipped value must not touch slot_ or key_, since they may share a name with a
    // real field.
    if (skip_) return true;
    switch (stack_.back()) {
      case In::Root: slot_ = lookup(kRootKeys, k); break;
      case In::Source: slot_ = lookup(kSourceKeys, k); break;
      case In::Advisory: slot_ = lookup(kAdvisoryKeys, k); break;
      default: slot_ = lookup(kEntryKeys, k); break;
    }
    // Kept as the feed spells it, for the error text: a bad value under "CVSS" is reported as
    // WPAdvisory.CVSS.
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception&) override {
    syntax = true;
    // The parser counts the end of input as one more character read, so a position past the text's
    // size means the text stopped early. Otherwise the last byte of the last token read is the one
    // reported.
    if (position > size_ || last.empty())
      err = base::New("unexpected end of JSON input");
    else
      err = base::Errorf("invalid character %q at offset %d", last.substr(last.size() - 1),
                         static_cast<int64_t>(position));
    return false;
  }

  void setSize(size_t n) { size_ = n; }

 private:
  bool skipped() const { return skip_ > 0; }
  bool inRecords() const {
    return !stack_.empty() &&
           (stack_.back() == In::Sources || stack_.back() == In::Advisories || stack_.back() == In::Affected);
  }
  bool end() {
    // An end belongs to the skipped value as long as skip_ is above zero; only after that does it
    // close a container on stack_. The start callbacks push or count exactly once for each
    // container, which keeps the two in step.
    if (skip_) return --skip_, true;
    stack_.pop_back();
    slot_ = Slot::Skip;
    return true;
  }
  // A new record at the end of the list being read, made the current one.
  void startRecord() {
    switch (stack_.back()) {
      case In::Sources: feed_.Sources.emplace_back(); stack_.push_back(In::Source); break;
      case In::Advisories: feed_.Advisories.emplace_back(); stack_.push_back(In::Advisory); break;
      default: feed_.Advisories.back().Affected.emplace_back(); stack_.push_back(In::Entry); break;
    }
  }
  template <class F>
  bool place(std::string_view kind, F set) {
    // A value at the top level or directly in a list has no key, so this comes before slot_ is
    // looked at. {"sources": [5]} is refused as a number for wp.WPFeedSource.
    if (stack_.empty() || inRecords()) return refuse(kind);
    if (slot_ == Slot::Skip) return true;
    if (!set(slot_)) refuse(kind);
    return true;
  }
  // Remembers the first value of the wrong kind and goes on, so a feed of
  // another format is still told by its number.
  bool refuse(std::string_view kind) {
    // Later refusals are dropped, so the message names the first wrong value in the text. target()
    // reads stack_, slot_ and key_, so refuse must be called before any of them changes.
    if (!err) err = base::Errorf("json: cannot unmarshal %s into %s", kind, target());
    return true;
  }
  // The place a refused value was meant for, as Go's decoder names it.
  std::string target() const {
    if (stack_.empty()) return "Go value of type wp.WPFeed";
    switch (stack_.back()) {
      case In::Sources: return "Go value of type wp.WPFeedSource";
      case In::Advisories: return "Go value of type wp.WPAdvisory";
      case In::Affected: return "Go value of type wp.WPAffected";
      case In::Root: return "Go struct field WPFeed." + key_ + " of type " + want();
      case In::Source: return "Go struct field WPFeedSource." + key_ + " of type " + want();
      case In::Advisory: return "Go struct field WPAdvisory." + key_ + " of type " + want();
      default: return "Go struct field WPAffected." + key_ + " of type " + want();
    }
  }
  std::string want() const {
    switch (slot_) {
      case Slot::Format: case Slot::Records: return "int64";
      case Slot::CVSS: return "float64";
      case Slot::Fixture: case Slot::FromInclusive: case Slot::ToInclusive: return "bool";
      case Slot::GeneratedAt: case Slot::FetchedAt: case Slot::Published: case Slot::Updated: return "time.Time";
      case Slot::Sources: return "[]wp.WPFeedSource";
      case Slot::Advisories: return "[]wp.WPAdvisory";
      case Slot::Affected: return "[]wp.WPAffected";
      default: return "string";
    }
  }

  bool setInt(Slot s, int64_t v) {
    switch (s) {
      case Slot::Format: feed_.Format = v; sawFormat = true; return true;
      // Records appears only in kSourceKeys, which is consulted while a source is open, so back()
      // has an element here. The other setters rely on the same link between key table and stack.
      case Slot::Records: feed_.Sources.back().Records = v; return true;
      case Slot::CVSS: return setFloat(s, static_cast<double>(v));
      default: return false;
    }
  }
  bool setFloat(Slot s, double v) {
    // Only cvss takes a fraction. "format": 1.0 arrives as a float and is refused, although its
    // value is whole.
    if (s != Slot::CVSS) return false;
    feed_.Advisories.back().CVSS = v;
    return true;
  }
  bool setBool(Slot s, bool v) {
    switch (s) {
      case Slot::Fixture: feed_.Sources.back().Fixture = v; return true;
      case Slot::FromInclusive: entry().FromInclusive = v; return true;
      case Slot::ToInclusive: entry().ToInclusive = v; return true;
      default: return false;
    }
  }
  bool setTime(base::Time& t, const std::string& v) {
    auto parsed = base::ParseRFC3339(v);
    if (!parsed) {
      // Returns true even for a bad time, because the kind was right and place() would otherwise
      // report a string as refused. The parse error is kept only if no earlier error is.
      if (!err) err = parsed.error();
      return true;
    }
    t = *parsed;
    return true;
  }
  // Copied, not moved: the parser keeps its buffer for the next value.
  bool setString(Slot s, const std::string& v) {
    const In in = stack_.back();
    if (in == In::Root) {
      if (s == Slot::GeneratedAt) return setTime(feed_.GeneratedAt, v);
      return false;
    }
    if (in == In::Source) {
      WPFeedSource& src = feed_.Sources.back();
      switch (s) {
        case Slot::ID: src.ID = v; return true;
        case Slot::Name: src.Name = v; return true;
        case Slot::URL: src.URL = v; return true;
        case Slot::License: src.License = v; return true;
        case Slot::Attribution: src.Attribution = v; return true;
        case Slot::FetchedAt: return setTime(src.FetchedAt, v);
        default: return false;
      }
    }
    if (in == In::Advisory) {
      WPAdvisory& a = feed_.Advisories.back();
      switch (s) {
        case Slot::ID: a.ID = v; return true;
        case Slot::Source: a.Source = v; return true;
        case Slot::CVE: a.CVE = v; return true;
        case Slot::Title: a.Title = v; return true;
        case Slot::Severity: a.Severity = v; return true;
        case Slot::CWE: a.CWE = v; return true;
        case Slot::Reference: a.Reference = v; return true;
        case Slot::Published: return setTime(a.Published, v);
        case Slot::Updated: return setTime(a.Updated, v);
        default: return false;
      }
    }
    WPAffected& e = entry();
    switch (s) {
      case Slot::Type: e.Type = v; return true;
      case Slot::Slug: e.Slug = v; return true;
      case Slot::Name: e.Name = v; return true;
      case Slot::From: e.From = v; return true;
      case Slot::To: e.To = v; return true;
      case Slot::PatchedIn: e.PatchedIn = v; return true;
      default: return false;
    }
  }
  // Looked up anew for each value rather than stored, since emplace_back may move the elements of
  // either vector.
  WPAffected& entry() { return feed_.Advisories.back().Affected.back(); }

  WPFeed& feed_;
  std::vector<In> stack_;
  Slot slot_ = Slot::Skip;
  std::string key_;
  int skip_ = 0;  // open containers of a value being skipped
  size_t size_ = 0;
};

}  // namespace

base::Result<WPFeed> DecodeWPFeed(std::string_view text) {
  WPFeed feed;
  feedReader reader(feed);
  // Must come before the parse, because parse_error compares its position with this size.
  reader.setSize(text.size());
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  // Broken JSON is reported first, as a format number read from a torn text proves little. A value
  // of the wrong kind waits until the format has been compared, so {"advisories": {}, "format": 2}
  // returns a feed holding just the number 2 and no error.
  if (!ok && reader.syntax) return base::Fail(reader.err);
  // Another format may be laid out differently: its number alone counts.
  if (reader.sawFormat && feed.Format != kWPFeedFormat) return WPFeed{.Format = feed.Format};
  if (reader.err) return base::Fail(reader.err);
  return feed;
}

}  // namespace kelvra::wp
