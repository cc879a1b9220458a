#include "backup/subtree.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "backup/restic.hpp"
#include "base/fmt.hpp"

namespace kelvra::backup {

namespace {

// Reads the top-level "struct_type", "type" and "size" of one object
// without building it.
struct nodeFields : nlohmann::json::json_sax_t {
  int depth = 0;
  bool object = false;
  enum class Key { Other, StructType, Type, Size } at = Key::Other;
  bool snapshot = false, file = false;
  int64_t size = 0;

  bool scalar() {
    at = Key::Other;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (depth == 1 && at == Key::Size) size = v;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth == 1 && at == Key::Size) size = static_cast<int64_t>(v);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth == 1 && at == Key::StructType) snapshot = v == "snapshot";
    if (depth == 1 && at == Key::Type) file = v == "file";
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth == 0) object = true;
    ++depth;
    at = Key::Other;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    at = Key::Other;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) {
      at = k == "struct_type" ? Key::StructType : k == "type" ? Key::Type : k == "size" ? Key::Size : Key::Other;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The same fields read straight from the bytes for the form restic writes:
// strings of printable ASCII without escapes, integers, literals, nested
// objects and arrays. Anything else (an escape, a byte outside printable
// ASCII, a fraction or exponent, a long number, a fault in the syntax) makes
// it give up, and the full parser above decides the line; so every line gets
// the full parser's answer, most of them without building a string.
class plainFields {
 public:
  // Whether the line was read whole in that form; the fields are set then.
  bool Read(std::string_view l, nodeFields& f) {
    p_ = l.data();
    end_ = p_ + l.size();
    if (!value(f, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool plainString(std::string_view& out) {
    const char* start = ++p_;  // past the opening quote
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = {start, static_cast<size_t>(p_ - start)};
    ++p_;
    return true;
  }
  // A plain integer: no leading zero before a digit, at most 18 digits.
  bool integer(int64_t& v) {
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    const char* digits = p_;
    v = 0;
    // Digits past the 18th are only counted: their value would not fit, and
    // such a number is refused below anyway.
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
      if (p_ - digits < 18) v = v * 10 + (*p_ - '0');
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (minus) v = -v;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // One value at `depth` (0 for the line's own); `key` is the key it is given
  // to at depth 1.
  bool value(nodeFields& f, int depth, std::string_view key = {}) {
    space();
    if (p_ == end_ || depth > 64) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (depth == 0 && c == '{') f.object = true;
      ++p_;
      space();
      const char close = c == '{' ? '}' : ']';
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
      }
      while (true) {
        std::string_view k;
        if (c == '{') {
          space();
          if (p_ == end_ || *p_ != '"' || !plainString(k)) return false;
          space();
          if (p_ == end_ || *p_++ != ':') return false;
        }
        if (!value(f, depth + 1, k)) return false;
        space();
        if (p_ == end_) return false;
        const char sep = *p_++;
        if (sep == close) return true;
        if (sep != ',') return false;
      }
    }
    const bool top = depth == 1;
    if (c == '"') {
      std::string_view s;
      if (!plainString(s)) return false;
      if (top && key == "struct_type") f.snapshot = s == "snapshot";
      if (top && key == "type") f.file = s == "file";
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      int64_t v = 0;
      if (!integer(v)) return false;
      if (top && key == "size") f.size = v;
      return true;
    }
    return literal("true") || literal("false") || literal("null");
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

void subtreeCounter::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.find_first_not_of(" \t") == std::string_view::npos) return;
  nodeFields plain, full;
  const nodeFields* f = &plain;
  if (!plainFields().Read(l, plain)) {
    if (!nlohmann::json::sax_parse(l, &full)) return;
    f = &full;
  }
  if (!f->object || f->snapshot || !f->file) return;
  ++totals_.files;
  totals_.bytes += f->size;
}

void subtreeCounter::Feed(std::string_view chunk) {
  for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
    if (partial_.empty()) {
      line(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      line(partial_);
      partial_.clear();
    }
  }
  partial_.append(chunk);
}

void subtreeCounter::Finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
}

base::Result<SubtreeTotals> subtreeSize(const std::string& id, const std::string& path, bool noCache,
                                        const state::BackupConfig& b) {
  std::vector<std::string> args;
  if (noCache) args.push_back("--no-cache");
  args.insert(args.end(), {"ls", "--json", "--recursive", id, path});
  subtreeCounter counter;
  if (base::Error err = resticSink(b, [&](std::string_view chunk) { counter.Feed(chunk); }, args))
    return base::Fail(err);
  counter.Finish();
  if (counter.Totals().files == 0) return base::Fail(base::Errorf("no files under %s in snapshot %s", path, id));
  return counter.Totals();
}

}  // namespace kelvra::backup
