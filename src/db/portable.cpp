#include "db/portable.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>


namespace kelvra::db {

namespace {

bool wordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

const re2::RE2& definerSecurityPattern() {
  static const re2::RE2 re(R"re((?i)SQL\s+SECURITY\s+DEFINER)re");
  return re;
}

// Whether `c` in code may begin or end something the lexer follows: a
// quote, a comment's first byte, a statement's end or a line's.
bool specialInCode(char c, char delimiterFirst) {
  static const auto special = [] {
    std::array<bool, 256> t{};
    for (unsigned char b : std::string_view("'\"`#-/*;\n")) t[b] = true;
    return t;
  }();
  return special[static_cast<unsigned char>(c)] || c == delimiterFirst;
}

// The longest first word a statement is classified by; a longer one begins
// no statement the rules look at.
constexpr size_t kLongestKeyword = 9;

}  // namespace

void portableRewriter::endStatement() {
  ls_.stmt = Stmt::start;
  ls_.word.clear();
}

void portableRewriter::classify() {
  const std::string w = upperASCII(ls_.word);
  ls_.word.clear();
  if (w == "CREATE" || w == "ALTER") {
    ls_.stmt = Stmt::syntax;
  } else if (w == "SET") {
    ls_.stmt = Stmt::set;
  } else if (w == "DELIMITER") {
    ls_.stmt = Stmt::other;
    ls_.mode = Mode::command;
    ls_.newDelimiter.clear();
    ls_.delimiterRead = false;
  } else {
    ls_.stmt = Stmt::other;
  }
}

bool portableRewriter::lex(std::string_view s, std::vector<uint8_t>* classes) {
  if (classes) classes->assign(s.size(), 0);
  bool syntax = false;
  // The next backslash at or after a position, looked for again only once
  // passed: a literal's run up to its quote or backslash is skipped whole.
  size_t backslash = 0;
  bool backslashKnown = false;
  auto nextOf = [&](char c, size_t from) {
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : s.size();
  };
  for (size_t i = 0; i < s.size(); i++) {
    if ((ls_.mode == Mode::single || ls_.mode == Mode::dbl) && !ls_.escaped) {
      if (!backslashKnown || backslash < i) {
        backslash = nextOf('\\', i);
        backslashKnown = true;
      }
      const char quote = ls_.mode == Mode::single ? '\'' : '"';
      const size_t stop = std::min(nextOf(quote, i), backslash);
      const size_t end = std::min(stop + 1, s.size());  // the closing quote belongs to the literal
      if (classes) {
        const uint8_t k = kLiteral | (ls_.stmt == Stmt::syntax || ls_.stmt == Stmt::set ? kSyntax : 0) |
                          (ls_.stmt == Stmt::set ? kSet : 0);
        std::memset(classes->data() + i, k, end - i);
      }
      if (stop == s.size()) {
        ls_.prev = s.back();
        break;
      }
      if (s[stop] == quote) {
        ls_.mode = Mode::code;
        ls_.prev = quote;
        i = stop;
        continue;
      }
      i = stop;  // a backslash: the byte by byte reading takes it and the next
    }
    if (ls_.mode == Mode::code && ls_.stmt != Stmt::start && !ls_.opening && !ls_.skipVersion && ls_.dashes == 0) {
      // Code inside a statement: runs of bytes that start or end nothing
      // (names, numbers, commas, parentheses) are taken whole.
      const char d0 = ls_.delimiter[0];
      size_t stop = i;
      while (stop < s.size() && !specialInCode(s[stop], d0)) stop++;
      if (stop > i) {
        if (ls_.stmt != Stmt::other) {
          syntax = true;
          if (classes)
            std::memset(classes->data() + i, kCode | kSyntax | (ls_.stmt == Stmt::set ? kSet : 0), stop - i);
        } else if (classes) {
          std::memset(classes->data() + i, kCode, stop - i);
        }
        ls_.prev = s[stop - 1];
        i = stop;
        if (i == s.size()) break;
      }
      if (s[i] == '\'' || s[i] == '"') {
        ls_.mode = s[i] == '\'' ? Mode::single : Mode::dbl;
        if (classes)
          (*classes)[i] = kLiteral | (ls_.stmt != Stmt::other ? kSyntax : 0) | (ls_.stmt == Stmt::set ? kSet : 0);
        ls_.prev = s[i];
        continue;
      }
    }
    const char c = s[i];
    uint8_t k = 0;
    switch (ls_.mode) {
      case Mode::single:
      case Mode::dbl:
        k = kLiteral;
        if (ls_.escaped)
          ls_.escaped = false;
        else if (c == '\\')
          ls_.escaped = true;
        else if (c == (ls_.mode == Mode::single ? '\'' : '"'))
          ls_.mode = Mode::code;
        break;
      case Mode::ident:
        k = kIdent;
        if (c == '`') ls_.mode = Mode::code;
        break;
      case Mode::block:
        if (c == '/' && ls_.prev == '*') ls_.mode = Mode::code;
        break;
      case Mode::line:
        if (c == '\n') ls_.mode = Mode::code;
        break;
      case Mode::command:
        // DELIMITER's argument: the first word after it, up to the line's end.
        k = kCode;
        if (c == '\n') {
          if (!ls_.newDelimiter.empty()) ls_.delimiter = ls_.newDelimiter;
          ls_.mode = Mode::code;
          endStatement();
        } else if (blankOrControl(c)) {
          ls_.delimiterRead = !ls_.newDelimiter.empty();
        } else if (!ls_.delimiterRead && ls_.newDelimiter.size() < 16) {
          ls_.newDelimiter += c;
        }
        break;
      case Mode::code: {
        k = kCode;
        if (ls_.opening) {
          // "/*" seen: "!" or "M!" make it a versioned comment, which is code.
          if (c == '!') {
            ls_.versioned = ls_.skipVersion = true;
            ls_.opening = ls_.openingM = false;
            break;
          }
          if (c == 'M' && !ls_.openingM) {
            ls_.openingM = true;
            break;
          }
          ls_.opening = ls_.openingM = false;
          ls_.mode = Mode::block;
          k = 0;
          break;
        }
        if (ls_.skipVersion) {
          if (digit(c)) break;
          ls_.skipVersion = false;
        }
        if (ls_.dashes == 2 && blankOrControl(c)) {
          ls_.dashes = 0;
          k = 0;
          if (c != '\n') ls_.mode = Mode::line;
          break;
        }
        ls_.dashes = c == '-' ? std::min(ls_.dashes + 1, 2) : 0;
        if (ls_.stmt == Stmt::start) {
          if (wordByte(c) && ls_.word.size() <= kLongestKeyword) {
            ls_.word += c;
          } else if (!ls_.word.empty()) {
            classify();
            if (ls_.mode == Mode::command) break;
          } else if (!blankOrControl(c) && c != '/' && c != '*' && c != '-' && c != '#' && c != ';') {
            ls_.stmt = Stmt::other;
          }
        }
        if (c == '\'') {
          ls_.mode = Mode::single;
          k = kLiteral;
        } else if (c == '"') {
          ls_.mode = Mode::dbl;
          k = kLiteral;
        } else if (c == '`') {
          ls_.mode = Mode::ident;
          k = kIdent;
        } else if (c == '#') {
          ls_.mode = Mode::line;
          k = 0;
        } else if (c == '*' && ls_.prev == '/') {
          ls_.opening = true;
        } else if (c == '/' && ls_.prev == '*' && ls_.versioned) {
          ls_.versioned = false;
        } else if (c == ';') {
          endStatement();
        } else if (ls_.delimiter != ";" && s.substr(i).starts_with(ls_.delimiter)) {
          if (classes)
            for (size_t j = 1; j < ls_.delimiter.size(); j++) (*classes)[i + j] = kCode;
          i += ls_.delimiter.size() - 1;
          endStatement();
        }
        break;
      }
    }
    if (k && (ls_.stmt == Stmt::syntax || ls_.stmt == Stmt::set)) {
      syntax = syntax || (k & (kCode | kIdent));
      k |= kSyntax;
      if (ls_.stmt == Stmt::set) k |= kSet;
    }
    if (classes) (*classes)[i] = k;
    ls_.prev = s[i];
  }
  return syntax;
}

bool portableRewriter::needsRules(std::string_view line) const {
  return ((rules_.Definers || rules_.DefinerSecurity) && indexFold(line, "DEFINER") >= 0) ||
         (rules_.Collations && indexFold(line, "_uca1400_") >= 0) ||
         (rules_.SQLModes && indexFold(line, "sql_mode") >= 0);
}

void portableRewriter::Pass(std::string_view piece) { lex(piece, nullptr); }

std::string_view portableRewriter::Line(std::string_view line, std::string& scratch) {
  // Read once; only a line that holds statement syntax and a word a rule
  // looks for is read again, from where it began, byte by byte.
  const lexState before = ls_;
  if (!lex(line, nullptr) || !needsRules(line)) return line;
  ls_ = before;
  lex(line, &classes_);
  const std::vector<uint8_t>& cls = classes_;
  struct edit {
    size_t at, len;
    std::string with;
  };
  std::vector<edit> edits;
  // Whether every byte of [a, b) has one of `any` and all of `need`.
  auto all = [&](size_t a, size_t b, uint8_t any, uint8_t need) {
    for (size_t i = a; i < b; i++)
      if (!(cls[i] & any) || (cls[i] & need) != need) return false;
    return true;
  };
  auto free = [&](size_t a, size_t b) {
    return std::none_of(edits.begin(), edits.end(), [&](const edit& e) { return a < e.at + e.len && e.at < b; });
  };
  const re2::StringPiece whole(line.data(), line.size());
  // Each match the rule `accept`s (at its offset and length) is replaced by
  // `with`; a refused one is looked for again one byte further on.
  auto apply = [&](const re2::RE2& re, const auto& accept, const auto& with) {
    re2::StringPiece m;
    for (size_t pos = 0; pos < line.size() && re.Match(whole, pos, line.size(), re2::RE2::UNANCHORED, &m, 1);) {
      const size_t at = static_cast<size_t>(m.data() - line.data());
      const std::string_view text(m.data(), m.size());
      if (!m.empty() && free(at, at + m.size()) && accept(at, text)) {
        edits.push_back({at, m.size(), with(text)});
        pos = at + m.size();
      } else {
        pos = at + 1;
      }
    }
  };
  if (rules_.Definers && indexFold(line, "DEFINER") >= 0)
    apply(
        definerPattern(),
        [&](size_t at, std::string_view m) {
          if (m.starts_with("/*")) return all(at, at + m.size(), kCode | kIdent, kSyntax);
          // DEFINER = <user>@<host>, each name quoted as a name or as a
          // string ('…', or "…" in whichever sql_mode): the keyword and the
          // @ in the code, so no string that merely holds the words matches.
          const size_t open = m.find_first_of("`'\"");
          const size_t close = m.find(m[open], open + 1);
          return all(at, at + m.size(), kCode | kIdent | kLiteral, kSyntax) && all(at, at + 7, kCode, 0) &&
                 all(at + close + 1, at + close + 2, kCode, 0);
        },
        [&](std::string_view m) {
          stats_.Definers++;
          return portableDefiner(m);
        });
  if (rules_.DefinerSecurity && indexFold(line, "DEFINER") >= 0)
    apply(
        definerSecurityPattern(),
        [&](size_t at, std::string_view m) { return all(at, at + m.size(), kCode, kSyntax); },
        [](std::string_view) { return std::string("SQL SECURITY INVOKER"); });
  if (rules_.Collations && indexFold(line, "_uca1400_") >= 0)
    apply(
        ucaCollationPattern(), [&](size_t at, std::string_view m) { return all(at, at + m.size(), kCode, kSyntax); },
        [&](std::string_view m) {
          std::string to = portableCollation(m);
          stats_.Collations++;
          stats_.note("%s is a MariaDB-only collation and was written as %s", m, to);
          return to;
        });
  if (rules_.SQLModes && indexFold(line, "sql_mode") >= 0)
    apply(
        sqlModePattern(),
        [&](size_t at, std::string_view m) {
          // "sql_mode =" in a SET statement's code, the whole literal after it.
          const size_t quote = at + m.find('\'');
          const size_t end = at + m.size();
          return all(at, quote, kCode, kSet) && all(quote, end, kLiteral, 0) &&
                 (end == line.size() || !(cls[end] & kLiteral));
        },
        [&](std::string_view m) { return portableSQLMode(m, stats_); });
  if (edits.empty()) return line;
  std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.at < b.at; });
  scratch.clear();
  size_t copied = 0;
  for (const edit& e : edits) {
    scratch.append(line.substr(copied, e.at - copied));
    scratch += e.with;
    copied = e.at + e.len;
  }
  scratch.append(line.substr(copied));
  return scratch;
}

portableRewriter::Rules exportRules() {
  return {.Definers = true, .DefinerSecurity = false, .Collations = true, .SQLModes = true};
}

portableRewriter::Rules importRules() {
  return {.Definers = true, .DefinerSecurity = true, .Collations = true, .SQLModes = true};
}

portableRewriter::Rules definerRules() {
  return {.Definers = true, .DefinerSecurity = false, .Collations = false, .SQLModes = false};
}

}  // namespace kelvra::db
