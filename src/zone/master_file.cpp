#include "zone/master_file.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "zone/rdata_fields.hpp"

namespace kelvra::zone {

namespace {

constexpr uint64_t kMaxTTL = 0x7fffffff;

using Token = MasterToken;

// One entry: the tokens of a record or a directive, which parentheses may
// spread over several lines.
struct Entry {
  int line = 0;
  bool blankOwner = false;  // the entry's line begins with white space
  std::vector<Token> tokens;
};

struct Fault {
  int line;
  std::string reason;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) {}

  // The next entry; false at the end of the text.
  std::optional<Fault> next(Entry& e, bool& got) {
    e = Entry{};
    got = false;
    int depth = 0, parenLine = 0;
    bool lineStart = true, blank = false;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (lineStart) {
        blank = c == ' ' || c == '\t';
        lineStart = false;
      }
      if (c == '\n') {
        line_++;
        i_++;
        if (depth == 0) {
          if (!e.tokens.empty()) {
            got = true;
            return std::nullopt;
          }
          lineStart = true;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        i_++;
        continue;
      }
      if (c == ';') {
        while (i_ < t_.size() && t_[i_] != '\n') i_++;
        continue;
      }
      if (c == '(') {
        if (depth++ == 0) parenLine = line_;
        i_++;
        continue;
      }
      if (c == ')') {
        if (depth == 0) return Fault{line_, "unbalanced parentheses"};
        depth--;
        i_++;
        continue;
      }
      if (e.tokens.empty()) {
        e.line = line_;
        e.blankOwner = blank;
      }
      Token tok;
      tok.glued = i_ > 0 && !e.tokens.empty() && !std::isspace(static_cast<unsigned char>(t_[i_ - 1])) &&
                  t_[i_ - 1] != '(' && t_[i_ - 1] != ')';
      if (c == '"') {
        if (auto f = quoted(tok)) return f;
      } else if (auto f = unquoted(tok)) {
        return f;
      }
      e.tokens.push_back(std::move(tok));
    }
    if (depth > 0) return Fault{parenLine, "unbalanced parentheses"};
    got = !e.tokens.empty();
    return std::nullopt;
  }

 private:
  // A byte the data cannot hold as written: a control character (a line
  // feed, a carriage return, a NUL, ...) becomes its decimal escape, as the
  // loader stores it, so the library keeps it rather than reading it as
  // white space.
  static bool escaped(char c, std::string& out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) return false;
    out += base::Sprintf("\\%03d", int64_t{b});
    return true;
  }

  // Appends the character under the cursor, or the escape it begins, and moves past it.
  void take(std::string& out) {
    const char c = t_[i_];
    if (c == '\\' && i_ + 1 < t_.size()) {
      const char n = t_[i_ + 1];
      if (n == '\n') line_++;
      if (!escaped(n, out)) out += {c, n};
      i_ += 2;
      return;
    }
    if (!escaped(c, out)) out += c;
    i_++;
  }

  std::optional<Fault> quoted(Token& tok) {
    tok.quoted = true;
    const int start = line_;
    i_++;
    for (;;) {
      if (i_ >= t_.size() || t_[i_] == '\n' || (t_[i_] == '\\' && i_ + 1 >= t_.size()))
        return Fault{start, "unbalanced quotes"};
      if (t_[i_] == '"') {
        i_++;
        return std::nullopt;
      }
      take(tok.text);
    }
  }

  // Outside quotes a backslash escapes one character of the field; one
  // before the end of the line or of the text escapes nothing, and the
  // loader refuses it.
  std::optional<Fault> unquoted(Token& tok) {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(' || c == ')' || c == '"')
        return std::nullopt;
      if (c == '\\' && (i_ + 1 >= t_.size() || t_[i_ + 1] == '\n' || t_[i_ + 1] == '\r'))
        return Fault{line_, base::Sprintf("a backslash ends the field %q", tok.text + "\\")};
      take(tok.text);
    }
    return std::nullopt;
  }

  std::string_view t_;
  size_t i_ = 0;
  int line_ = 1;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The octets of each label of `name` (escapes counted as one octet); an
// error for an empty label or a bad escape. "." is the root, no labels.
base::Result<std::vector<size_t>> labelLengths(std::string_view name) {
  std::vector<size_t> out;
  if (name == ".") return out;
  if (name.empty()) return base::Fail(base::Errorf("empty label in %q", name));
  size_t len = 0;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '.') {
      if (len == 0) return base::Fail(base::Errorf("empty label in %q", name));
      out.push_back(len);
      len = 0;
      continue;
    }
    if (name[i] == '\\') {
      if (i + 1 >= name.size()) return base::Fail(base::Errorf("bad escape in %q", name));
      if (isDigit(name[i + 1])) {
        if (i + 3 >= name.size() || !isDigit(name[i + 2]) || !isDigit(name[i + 3]) ||
            std::stoi(std::string(name.substr(i + 1, 3))) > 255)
          return base::Fail(base::Errorf("bad escape in %q", name));
        i += 3;
      } else {
        i++;
      }
    }
    len++;
  }
  if (len > 0) out.push_back(len);
  return out;
}

// `name` made absolute under `origin` ("@" is the origin), its labels and
// length checked.
base::Result<std::string> absoluteName(std::string_view name, std::string_view origin) {
  if (name == "@") return std::string(origin);
  // "@www" is a label of its own; the library reads a leading "@" as the origin, so it is escaped.
  if (name.starts_with('@')) return absoluteName("\\" + std::string(name), origin);
  auto labels = labelLengths(name);
  if (!labels) return base::Fail(labels.error());
  for (size_t l : *labels)
    if (l > 63) return base::Fail(base::Errorf("label longer than 63 octets in %q", name));
  const bool relative = !name.ends_with('.') || name.ends_with("\\.");
  std::string full(name);
  if (relative) full += origin == "." ? "." : "." + std::string(origin);
  auto all = labelLengths(full);
  if (!all) return base::Fail(all.error());
  size_t wire = 1;
  for (size_t l : *all) wire += l + 1;
  if (wire > 255) return base::Fail(base::Errorf("name longer than 255 octets: %q", full));
  return full;
}

bool isClass(std::string_view word) {
  std::string w = base::ascii::ToUpper(word);
  return w == "IN" || w == "CH" || w == "CS" || w == "HS" || w == "NONE" || w == "ANY" ||
         (w.starts_with("CLASS") && w.size() > 5 && std::all_of(w.begin() + 5, w.end(), isDigit));
}

// IN by its mnemonic or by its number (RFC 3597: "CLASS1", leading zeros allowed).
bool isClassIN(std::string_view word) {
  std::string w = base::ascii::ToUpper(word);
  if (w == "IN") return true;
  if (!w.starts_with("CLASS")) return false;
  std::string_view n = std::string_view(w).substr(5);
  while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
  return n == "1";
}

// A mnemonic the library knows, or "TYPE" and a number a type field holds
// (the library reads "TYPE65536" as a type of its own); type 0 is reserved.
bool knownType(const std::string& type) {
  if (type.starts_with("TYPE") && type.size() > 4 && std::all_of(type.begin() + 4, type.end(), isDigit)) {
    std::string_view n = std::string_view(type).substr(4);
    while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
    return n.size() <= 5 && n != "0" && std::stoul(std::string(n)) <= 65535;
  }
  return ldns_get_rr_type_by_name(type.c_str()) != 0;
}

// A DS digest type by its mnemonic, which the loader reads and the library
// does not, as its number.
void digestTypeNumber(Token& t) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"SHA-1", "1"}, {"SHA1", "1"}, {"SHA-256", "2"}, {"SHA256", "2"},
      {"GOST", "3"},  {"SHA-384", "4"}, {"SHA384", "4"}};
  if (t.quoted) return;
  const std::string upper = base::ascii::ToUpper(t.text);
  for (const auto& [name, number] : kNames)
    if (upper == name) t.text = number;
}

// A type in a type bitmap: one the library knows, or "TYPE" and a number
// of at most 65535, type 0 too.
bool bitmapType(const std::string& type) { return type == "TYPE0" || knownType(type); }

// An SVCB parameter written key="value" (RFC 9460's presentation form) is
// one field: the lexer ends the key at the quote, and the value comes back
// as the field after it, glued to it. The value goes back on its key, in
// quotes where it holds what would end an unquoted field.
void joinParamValues(std::vector<Token>& data) {
  for (size_t i = 1; i < data.size(); i++) {
    Token& key = data[i - 1];
    const Token& value = data[i];
    if (key.quoted || !value.quoted || !value.glued || !key.text.ends_with('=')) continue;
    const bool plain = !value.text.empty() && value.text.find_first_of(" \t\\;()\"") == std::string::npos;
    key.text += plain ? value.text : "\"" + value.text + "\"";
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::string fieldText(const Token& t) { return t.quoted ? "\"" + t.text + "\"" : t.text; }

// A data fault the DNS library would let through.
std::optional<std::string> dataFault(const std::string& type, std::vector<Token>& data) {
  if (!data.empty() && !data[0].quoted && data[0].text == "\\#") {
    if (data.size() < 2 || data[1].quoted || data[1].text.empty() ||
        !std::all_of(data[1].text.begin(), data[1].text.end(), isDigit) || data[1].text.size() > 5)
      return "generic data needs its length after \\#";
    std::string hex;
    for (size_t i = 2; i < data.size(); i++) hex += data[i].text;
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) ||
        hex.size() % 2)
      return base::Sprintf("bad hex in generic data %q", hex);
    if (hex.size() / 2 != std::stoul(data[1].text))
      return base::Sprintf("generic data says %s octets and holds %d", data[1].text, int64_t(hex.size() / 2));
    return std::nullopt;
  }
  // The CAA value may be written without quotes (RFC 8659); the library wants them.
  if (type == "CAA" && data.size() == 3) data[2].quoted = true;
  if (type == "SVCB" || type == "HTTPS") joinParamValues(data);
  if ((type == "DS" || type == "CDS") && data.size() > 2) digestTypeNumber(data[2]);
  if (type == "CSYNC")
    for (size_t i = 2; i < data.size(); i++)
      if (data[i].quoted || !bitmapType(base::ascii::ToUpper(data[i].text)))
        return base::Sprintf("CSYNC type %q is not a record type", data[i].text);
  return std::nullopt;
}

class Reader {
 public:
  Reader(std::string_view origin, const MasterRecordFn& fn) : origin_(origin), owner_(origin), fn_(fn) {}

  // nullopt to go on; a fault; or stop (the handler said so).
  std::optional<Fault> entry(Entry& e, bool& stop) {
    std::vector<Token>& toks = e.tokens;
    auto fault = [&](std::string reason) { return Fault{e.line, std::move(reason)}; };
    if (!e.blankOwner && !toks[0].quoted && toks[0].text.starts_with('$')) return directive(e);

    size_t k = 0;
    if (!e.blankOwner) {
      if (toks[0].quoted) return fault(base::Sprintf("bad owner name %q", toks[0].text));
      auto owner = absoluteName(toks[0].text, origin_);
      if (!owner) return fault(owner.error().Message());
      owner_ = *owner;
      k = 1;
    }
    std::optional<uint32_t> ttl;
    bool classSeen = false;
    for (; k < toks.size() && !toks[k].quoted; k++) {
      const std::string& w = toks[k].text;
      if (isClass(w)) {
        if (classSeen) return fault(base::Sprintf("unknown record type %q", w));
        if (!isClassIN(w)) return fault(base::Sprintf("class %s is not IN", w));
        classSeen = true;
      } else if (!w.empty() && isDigit(w[0])) {
        uint32_t v = 0;
        if (!parseMasterTTL(w, v)) return fault(base::Sprintf("bad TTL %q", w));
        if (ttl) return fault(base::Sprintf("unknown record type %q", w));
        ttl = v;
      } else {
        break;
      }
    }
    if (k >= toks.size()) return fault("record without a type");
    if (toks[k].quoted) return fault(base::Sprintf("unknown record type %q", toks[k].text));
    MasterRecord rr{.Line = e.line, .Origin = origin_, .Owner = owner_, .Type = base::ascii::ToUpper(toks[k].text)};
    if (!knownType(rr.Type)) return fault(base::Sprintf("unknown record type %q", toks[k].text));
    std::vector<Token> data(toks.begin() + static_cast<std::ptrdiff_t>(k) + 1, toks.end());
    if (auto f = dataFault(rr.Type, data)) return fault(*f);
    if (auto f = rdataFieldFault(rr.Type, data)) return fault(*f);
    if (rr.Type == "LOC" && !(!data.empty() && !data[0].quoted && data[0].text == "\\#"))
      data = locationSpelledOut(std::move(data));
    for (const Token& t : data) {
      if (!rr.Data.empty()) rr.Data += ' ';
      rr.Data += fieldText(t);
    }
    rr.Fields = data.size();

    uint32_t minimum = 0;
    if (ttl) {
      last_ = ttl;
    } else if (default_) {
      ttl = default_;
    } else if (last_) {
      ttl = last_;
    } else if (rr.Type == "SOA" && data.size() == 7 && parseMasterTTL(data[6].text, minimum)) {
      ttl = last_ = minimum;
    }
    rr.TTL = !ttl ? 3600 : *ttl > kMaxTTL ? 0 : *ttl;
    auto more = fn_(std::move(rr));
    if (!more) return fault(more.error().Message());
    stop = !*more;
    return std::nullopt;
  }

 private:
  std::optional<Fault> directive(const Entry& e) {
    const std::vector<Token>& toks = e.tokens;
    const std::string word = base::ascii::ToUpper(toks[0].text);
    auto fault = [&](std::string reason) { return Fault{e.line, std::move(reason)}; };
    if (word == "$INCLUDE") return fault("$INCLUDE is not allowed");
    if (word == "$GENERATE") return fault("$GENERATE is not supported");
    if (word != "$ORIGIN" && word != "$TTL") return fault(base::Sprintf("unknown directive %s", toks[0].text));
    if (toks.size() != 2 || toks[1].quoted) return fault(base::Sprintf("%s takes one value", word));
    if (word == "$TTL") {
      uint32_t v = 0;
      if (!parseMasterTTL(toks[1].text, v)) return fault(base::Sprintf("bad TTL %q in $TTL", toks[1].text));
      default_ = v;
      return std::nullopt;
    }
    auto origin = absoluteName(toks[1].text, origin_);
    if (!origin) return fault(origin.error().Message());
    origin_ = *origin;
    return std::nullopt;
  }

  std::string origin_, owner_;
  std::optional<uint32_t> default_, last_;
  const MasterRecordFn& fn_;
};

}  // namespace

bool parseMasterTTL(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t total = 0, n = 0;
  bool digits = false, units = false;
  for (char c : text) {
    if (isDigit(c)) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > 0xffffffffULL) return false;
      digits = true;
      continue;
    }
    if (!digits) return false;
    uint64_t unit = 0;
    switch (c | 0x20) {
      case 'w': unit = 604800; break;
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return false;
    }
    total += n * unit;
    if (total > 0xffffffffULL) return false;
    n = 0;
    digits = false;
    units = true;
  }
  if (digits) {
    if (units) return false;  // "1h30": every part of a unit form has its unit
    total = n;
  }
  out = static_cast<uint32_t>(total);
  return true;
}

std::optional<std::string> masterDataFault(std::string_view type, std::string_view data) {
  if (data.find_first_of("\n\r") != std::string_view::npos) return std::string("the data holds a line break");
  Lexer lexer(data);
  Entry e;
  bool got = false;
  if (std::optional<Fault> f = lexer.next(e, got)) return f->reason;
  const std::string t(type);
  if (auto f = dataFault(t, e.tokens)) return f;
  return rdataFieldFault(t, e.tokens);
}

base::Error eachMasterRecord(std::string_view text, std::string_view origin, std::string_view name,
                             const MasterRecordFn& fn) {
  Lexer lexer(text);
  Reader reader(origin, fn);
  for (;;) {
    Entry e;
    bool got = false, stop = false;
    std::optional<Fault> f = lexer.next(e, got);
    if (!f && !got) return nullptr;
    if (!f) f = reader.entry(e, stop);
    if (f) return base::Errorf("%s:%d: %s", name, int64_t{f->line}, f->reason);
    if (stop) return nullptr;
  }
}

}  // namespace kelvra::zone
