#include "db/portable.hpp"

#include <re2/re2.h>

#include <algorithm>


namespace kelvra::db {

namespace {

bool wordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

const re2::RE2& definerSecurityPattern() {
  static const re2::RE2 re(R"re((?i)SQL\s+SECURITY\s+DEFINER)re");
  return re;
}

// The longest first word a statement is classified by; a longer one begins
// no statement the rules look at.
constexpr size_t kLongestKeyword = 9;

}  // namespace

void portableRewriter::endStatement() {
  stmt_ = Stmt::start;
  word_.clear();
}

void portableRewriter::classify() {
  const std::string w = upperASCII(word_);
  word_.clear();
  if (w == "CREATE" || w == "ALTER") {
    stmt_ = Stmt::syntax;
  } else if (w == "SET") {
    stmt_ = Stmt::set;
  } else if (w == "DELIMITER") {
    stmt_ = Stmt::other;
    mode_ = Mode::command;
    newDelimiter_.clear();
    delimiterRead_ = false;
  } else {
    stmt_ = Stmt::other;
  }
}

void portableRewriter::lex(std::string_view s, std::vector<uint8_t>* classes) {
  if (classes) classes->assign(s.size(), 0);
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    uint8_t k = 0;
    switch (mode_) {
      case Mode::single:
      case Mode::dbl:
        k = kLiteral;
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == (mode_ == Mode::single ? '\'' : '"'))
          mode_ = Mode::code;
        break;
      case Mode::ident:
        k = kIdent;
        if (c == '`') mode_ = Mode::code;
        break;
      case Mode::block:
        if (c == '/' && prev_ == '*') mode_ = Mode::code;
        break;
      case Mode::line:
        if (c == '\n') mode_ = Mode::code;
        break;
      case Mode::command:
        // DELIMITER's argument: the first word after it, up to the line's end.
        k = kCode;
        if (c == '\n') {
          if (!newDelimiter_.empty()) delimiter_ = newDelimiter_;
          mode_ = Mode::code;
          endStatement();
        } else if (blankOrControl(c)) {
          delimiterRead_ = !newDelimiter_.empty();
        } else if (!delimiterRead_ && newDelimiter_.size() < 16) {
          newDelimiter_ += c;
        }
        break;
      case Mode::code: {
        k = kCode;
        if (opening_) {
          // "/*" seen: "!" or "M!" make it a versioned comment, which is code.
          if (c == '!') {
            versioned_ = skipVersion_ = true;
            opening_ = openingM_ = false;
            break;
          }
          if (c == 'M' && !openingM_) {
            openingM_ = true;
            break;
          }
          opening_ = openingM_ = false;
          mode_ = Mode::block;
          k = 0;
          break;
        }
        if (skipVersion_) {
          if (digit(c)) break;
          skipVersion_ = false;
        }
        if (dashes_ == 2 && blankOrControl(c)) {
          dashes_ = 0;
          k = 0;
          if (c != '\n') mode_ = Mode::line;
          break;
        }
        dashes_ = c == '-' ? std::min(dashes_ + 1, 2) : 0;
        if (stmt_ == Stmt::start) {
          if (wordByte(c) && word_.size() <= kLongestKeyword) {
            word_ += c;
          } else if (!word_.empty()) {
            classify();
            if (mode_ == Mode::command) break;
          } else if (!blankOrControl(c) && c != '/' && c != '*' && c != '-' && c != '#' && c != ';') {
            stmt_ = Stmt::other;
          }
        }
        if (c == '\'') {
          mode_ = Mode::single;
          k = kLiteral;
        } else if (c == '"') {
          mode_ = Mode::dbl;
          k = kLiteral;
        } else if (c == '`') {
          mode_ = Mode::ident;
          k = kIdent;
        } else if (c == '#') {
          mode_ = Mode::line;
          k = 0;
        } else if (c == '*' && prev_ == '/') {
          opening_ = true;
        } else if (c == '/' && prev_ == '*' && versioned_) {
          versioned_ = false;
        } else if (c == ';') {
          endStatement();
        } else if (delimiter_ != ";" && s.substr(i).starts_with(delimiter_)) {
          if (classes)
            for (size_t j = 1; j < delimiter_.size(); j++) (*classes)[i + j] = kCode;
          i += delimiter_.size() - 1;
          endStatement();
        }
        break;
      }
    }
    if (classes && k) {
      if ((stmt_ == Stmt::syntax || stmt_ == Stmt::set)) k |= kSyntax;
      if (stmt_ == Stmt::set) k |= kSet;
      (*classes)[i] = k;
    }
    prev_ = s[i];
  }
}

bool portableRewriter::needsRules(std::string_view line) const {
  return ((rules_.Definers || rules_.DefinerSecurity) && indexFold(line, "DEFINER") >= 0) ||
         (rules_.Collations && indexFold(line, "_uca1400_") >= 0) ||
         (rules_.SQLModes && indexFold(line, "sql_mode") >= 0);
}

void portableRewriter::Pass(std::string_view piece) { lex(piece, nullptr); }

std::string_view portableRewriter::Line(std::string_view line, std::string& scratch) {
  if (!needsRules(line)) {
    lex(line, nullptr);
    return line;
  }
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
        [&](size_t at, std::string_view m) { return all(at, at + m.size(), kCode | kIdent, kSyntax); },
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
