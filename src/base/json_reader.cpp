#include "base/json_reader.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace kelvra::base {

namespace {

constexpr int kMaxDepth = 10000;
// Lists counted by Check, at most: a text of more lists (millions of tiny
// ones) has the later ones sized as they are read.
constexpr size_t kMaxCounted = size_t{1} << 20;

// The bytes a string literal holds as they stand: ASCII but the controls,
// '"' and '\\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

// Where the plain run of a string starting at i ends: the first byte that is
// not in kPlain, or the end. Eight bytes at a time: a word's bytes that end a
// run (a '"', a '\\', a control byte, a byte of 0x80 and above) are flagged in
// their top bits; a flag can be false only above a true one (a borrow moves
// up from a true hit), so the lowest flag is the first byte that ends it.
size_t PlainRun(std::string_view s, size_t i) {
  static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte");
  constexpr uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;
  const char* p = s.data();
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    const uint64_t flags = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                            ((backslash - kOnes) & ~backslash)) & kTops;
    if (flags) return i + static_cast<size_t>(std::countr_zero(flags)) / 8;
  }
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) i++;
  return i;
}

// Go's quoteChar for syntax errors.
std::string quote_char(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        utf8::AppendRune(s, c);  // Go quotes the byte as the rune of that value
      }
  }
  return s + "'";
}

}  // namespace

bool JsonReader::Document(Node& out) {
  Space();
  if (!Read(&out)) return false;
  Space();
  if (i_ < s_.size()) return Bad("after top-level value");
  return true;
}

bool JsonReader::Check() {
  counts_.clear();
  counting_ = true;
  Space();
  const bool read = Read(nullptr);
  counting_ = false;
  if (!read) return false;
  Space();
  if (i_ < s_.size()) return Bad("after top-level value");
  return true;
}

void JsonReader::Rewind() {
  i_ = 0;
  line_ = 1;
  depth_ = 0;
  next_list_ = 0;
  err.clear();
  Space();
}

// At the end of the input Go's scanner steps once more with a space: inside
// a literal, a number or an escape that space is the invalid character.
bool JsonReader::Bad(std::string_view context) {
  if (i_ >= s_.size() && !context.starts_with("in ") && !context.starts_with("after decimal"))
    err = "unexpected end of JSON input";
  else if (i_ >= s_.size())
    err = "invalid character ' ' " + std::string(context);
  else
    err = "invalid character " + quote_char(static_cast<unsigned char>(s_[i_])) + " " + std::string(context);
  return false;
}

bool JsonReader::Read(Node* out) {
  if (out) out->line = line_;
  if (i_ >= s_.size()) return Bad("");
  const char c = s_[i_];
  switch (c) {
    case '{':
      if (out) out->kind = Node::Kind::Map;
      return Object(out);
    case '[':
      if (out) out->kind = Node::Kind::List;
      return Array(out);
    case '"':
      if (out) out->kind = Node::Kind::String;
      return Quoted(out ? &out->text : nullptr);
    case 't':
    case 'f':
      if (!Literal(c == 't' ? "true" : "false")) return false;
      if (out) {
        out->kind = Node::Kind::Bool;
        out->text = c == 't' ? "true" : "false";
      }
      return true;
    case 'n': return Literal("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view text;
        if (!Number(text)) return false;
        if (out) {
          out->kind = Node::Kind::Number;
          out->text = text;
        }
        return true;
      }
      return Bad("looking for beginning of value");
  }
}

bool JsonReader::Scalar(std::string_view& text) {
  const char c = Peek();
  std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
  if (!word.empty()) {
    if (!Literal(word)) return false;
    text = word;
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return Number(text);
  return Read(nullptr);  // the error a value there gives
}

bool JsonReader::Literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); k++, i_++) {
    if (!At(word[k]))
      return Bad(std::string("in literal ") + std::string(word) + " (expecting " +
                 quote_char(static_cast<unsigned char>(word[k])) + ")");
  }
  return true;
}

bool JsonReader::Number(std::string_view& text) {
  size_t start = i_;
  if (At('-')) {
    i_++;
    if (!Digit()) return Bad("in numeric literal");
  }
  if (At('0')) {
    i_++;
  } else {
    while (Digit()) i_++;
  }
  if (At('.')) {
    i_++;
    if (!Digit()) return Bad("after decimal point in numeric literal");
    while (Digit()) i_++;
  }
  if (At('e') || At('E')) {
    i_++;
    if (At('+') || At('-')) i_++;
    if (!Digit()) return Bad("in exponent of numeric literal");
    while (Digit()) i_++;
  }
  text = s_.substr(start, i_ - start);
  return true;
}

int JsonReader::Hex4() const {
  if (i_ + 4 > s_.size()) return -1;
  int v = 0;
  for (int k = 0; k < 4; k++) {
    char c = s_[i_ + k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A string literal at '"', appended to `out` when there is one; invalid UTF-8
// and lone surrogates become U+FFFD, as encoding/json unquotes.
bool JsonReader::Quoted(std::string* out) {
  i_++;
  for (;;) {
    const size_t run = i_;
    i_ = PlainRun(s_, i_);
    if (out) out->append(s_.substr(run, i_ - run));
    if (i_ >= s_.size()) return Bad("");
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      i_++;
      return true;
    }
    if (c < 0x20) return Bad("in string literal");
    if (c >= 0x80) {
      auto [r, n] = utf8::DecodeRune(s_.substr(i_));
      if (out) {
        if (r == 0xFFFD && n == 1)
          utf8::AppendRune(*out, 0xFFFD);
        else
          out->append(s_.substr(i_, n));
      }
      i_ += n;
      continue;
    }
    i_++;  // backslash
    if (i_ >= s_.size()) return Bad("in string escape code");
    char e = s_[i_];
    char plain = 0;
    switch (e) {
      case '"': case '\\': case '/': plain = e; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        i_++;
        if (!HexOk()) return false;
        int r = Hex4();
        i_ += 4;
        if (r >= 0xD800 && r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
          size_t save = i_;
          i_ += 2;
          if (!HexOk()) return false;
          int r2 = Hex4();
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            if (out) utf8::AppendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            i_ += 4;
            continue;
          }
          i_ = save;
        }
        if (out) utf8::AppendRune(*out, r >= 0xD800 && r < 0xE000 ? 0xFFFD : static_cast<char32_t>(r));
        continue;
      }
      default:
        return Bad("in string escape code");
    }
    if (out) *out += plain;
    i_++;
  }
}

// Checks four hex digits at i_, failing at the first bad one as Go's scanner.
bool JsonReader::HexOk() {
  for (size_t k = 0; k < 4; k++) {
    if (i_ + k >= s_.size()) {
      i_ += k;
      return Bad("in \\u hexadecimal character escape");
    }
    char c = s_[i_ + k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      i_ += k;
      return Bad("in \\u hexadecimal character escape");
    }
  }
  return true;
}

bool JsonReader::Enter() {
  if (++depth_ > kMaxDepth) return Bad("exceeded max depth");
  i_++;
  Space();
  return true;
}

// An object key at the cursor and its colon; the cursor then at the value.
bool JsonReader::Key(std::string* key) {
  if (!At('"')) return Bad("looking for beginning of object key string");
  if (key) key->clear();
  if (!Quoted(key)) return false;
  Space();
  if (!At(':')) return Bad("after object key");
  i_++;
  Space();
  return true;
}

bool JsonReader::FirstMember(std::string& key) { return OpenMembers(&key); }
bool JsonReader::NextMember(std::string& key) { return MoreMembers(&key); }
bool JsonReader::FirstItem() {
  next_list_++;
  return OpenItems();
}
bool JsonReader::NextItem() { return MoreItems(); }

// Past a closing bracket; false, for the steps that end there.
bool JsonReader::Leave() {
  i_++;
  depth_--;
  return false;
}

bool JsonReader::OpenMembers(std::string* key) {
  if (!Enter()) return false;
  if (At('}')) return Leave();
  return Key(key);
}

bool JsonReader::MoreMembers(std::string* key) {
  Space();
  if (At(',')) {
    i_++;
    Space();
    return Key(key);
  }
  if (At('}')) return Leave();
  return Bad("after object key:value pair");
}

bool JsonReader::OpenItems() {
  if (!Enter()) return false;
  if (At(']')) return Leave();
  return true;
}

bool JsonReader::MoreItems() {
  Space();
  if (At(',')) {
    i_++;
    Space();
    return true;
  }
  if (At(']')) return Leave();
  return Bad("after array element");
}

// The pull steps, with the key kept only for a tree.
bool JsonReader::Object(Node* out) {
  std::string key;
  std::string* k = out ? &key : nullptr;
  for (bool more = OpenMembers(k); more; more = MoreMembers(k))
    if (!Read(out ? &out->Add(std::move(key), Node()) : nullptr)) return false;
  return err.empty();
}

// Check counts the items of each list; the pull steps pass each list once,
// through FirstItem or here, so that Items() names the list at the cursor.
bool JsonReader::Array(Node* out) {
  const bool count = counting_ && counts_.size() < kMaxCounted;
  const size_t list = count ? counts_.size() : next_list_++;
  if (count) counts_.push_back(0);
  for (bool more = OpenItems(); more; more = MoreItems()) {
    if (count) counts_[list]++;  // (lists inside this one are pushed behind it)
    if (!Read(out ? &out->items.emplace_back() : nullptr)) return false;
  }
  return err.empty();
}

}  // namespace kelvra::base
