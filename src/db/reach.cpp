#include "db/reach.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "db/bytescan.hpp"

namespace kelvra::db {

namespace {

constexpr std::string_view kCross = "cross_schema", kPrivileged = "privileged_statement",
                           kUnchecked = "unchecked_statement";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

template <size_t N>
bool oneOf(std::string_view w, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

// 12, 1e5, 0x1F, 0b01: numbers, never names.
bool numeric(std::string_view w) {
  if (w.empty() || !isDigit(w[0])) return false;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X' || w[1] == 'b' || w[1] == 'B')) return true;
  size_t i = 0;
  while (i < w.size() && isDigit(w[i])) i++;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E'))
    for (i++; i < w.size() && isDigit(w[i]);) i++;
  return i == w.size();
}

// The words after which an object name (table, view, routine, trigger,
// event, sequence) may follow, qualified by its database.
constexpr std::string_view kObject[] = {"JOIN",      "STRAIGHT_JOIN", "INTO",      "TABLE",  "TABLES",
                                        "REFERENCES", "VIEW",         "TRIGGER",   "PROCEDURE", "FUNCTION",
                                        "EVENT",     "SEQUENCE",      "PACKAGE",   "CALL",   "HANDLER",
                                        "DESCRIBE",  "EXPLAIN",       "RENAME",    "TO",     "USING",
                                        "FOR"};
// Words between such a keyword and the name.
constexpr std::string_view kModifiers[] = {"IF",     "NOT",  "EXISTS", "TEMPORARY", "LOW_PRIORITY", "DELAYED",
                                           "HIGH_PRIORITY", "IGNORE", "QUICK", "ONLY", "LATERAL", "OR"};
// The clauses that end a list of tables.
constexpr std::string_view kEnd[] = {"WHERE", "GROUP",  "HAVING", "ORDER", "LIMIT", "WINDOW", "UNION",
                                     "EXCEPT", "INTERSECT", "MINUS", "RETURNING", "SET", "VALUES", "VALUE",
                                     "SELECT", "BEGIN",  "THEN",  "ELSE",  "END",   "DO"};
// The words after which a new statement starts inside a compound one.
constexpr std::string_view kSoft[] = {"BEGIN", "THEN", "ELSE", "DO", "LOOP", "REPEAT", "ATOMIC"};
// What follows ALTER DATABASE when it names no database.
constexpr std::string_view kNoSchema[] = {"CHARACTER", "CHARSET", "DEFAULT", "COLLATE", "COMMENT", "UPGRADE",
                                          "READ", "ENCRYPTION"};
// The client's own commands that read files, run programs or reconnect.
constexpr std::string_view kClient[] = {"CONNECT", "SOURCE", "SYSTEM", "TEE", "PAGER", "CHARSET"};
constexpr std::string_view kServerObjects[] = {"USER", "ROLE", "TABLESPACE", "SERVER"};
constexpr std::string_view kOtherEngines[] = {"CONNECT", "FEDERATED", "FEDERATEDX", "SPIDER"};
// Character sets in which a character can end in the byte of a backslash.
constexpr std::string_view kUnsafeCharsets[] = {"big5", "cp932", "gbk", "sjis", "gb18030"};
// sql_mode names that turn ANSI_QUOTES on.
constexpr std::string_view kAnsiModes[] = {"ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"};

struct ModeFlags {
  bool backslashLiteral = false, ansiQuotes = false;
  bool operator==(const ModeFlags&) const = default;
};
ModeFlags modeFlags(std::string_view mode) {
  ModeFlags f;
  while (!mode.empty()) {
    size_t comma = mode.find(',');
    std::string name = base::ascii::ToUpper(base::ascii::TrimSpace(mode.substr(0, comma)));
    if (name == "NO_BACKSLASH_ESCAPES") f.backslashLiteral = true;
    if (oneOf(name, kAnsiModes)) f.ansiQuotes = true;
    if (comma == std::string_view::npos) break;
    mode.remove_prefix(comma + 1);
  }
  return f;
}

// A system variable's name without its @@, its scope taken off.
std::string systemVariable(std::string_view var) {
  std::string v = base::ascii::ToLower(var.substr(2));
  for (std::string_view scope : {"session.", "local.", "global."})
    if (v.starts_with(scope)) return v.substr(scope.size());
  return v;
}

constexpr size_t kKeep = 256;  // of a string's text: values are short, row data is not kept

}  // namespace

dumpReach::dumpReach(bool backslashLiteral, bool ansiQuotes)
    : backslashLiteral_(backslashLiteral), ansiQuotes_(ansiQuotes) {}

dumpReach dumpReach::ForMode(std::string_view sqlMode) {
  ModeFlags f = modeFlags(sqlMode);
  return dumpReach(f.backslashLiteral, f.ansiQuotes);
}

std::vector<reachFinding> dumpReach::take() { return std::exchange(out_, {}); }

void dumpReach::found(const std::string& code, const std::string& subject, int64_t line) {
  out_.push_back({code, subject, line > 0 ? line : tokenLine_});
}

void dumpReach::feed(std::string_view text, std::string_view target) {
  if (carry_.empty()) return lex(text, false, target);
  std::string buf = std::exchange(carry_, {});
  buf.append(text);
  lex(buf, false, target);
}

void dumpReach::finish(std::string_view target) {
  std::string buf = std::exchange(carry_, {});
  lex(buf, true, target);
  if (lex_ == Lex::Code) emitWord(target);
  endStatement(target, true);
  for (const VarUse& u : uses_)
    if (!safeValue(Value{Value::Variable, u.var}, u.what, 0)) found(std::string(kUnchecked), u.what, u.line);
  uses_.clear();
}

// ---- the reader ----------------------------------------------------------------------

void dumpReach::lex(std::string_view buf, bool final, std::string_view target) {
  const size_t n = buf.size();
  size_t i = 0;
  // Whether the k bytes after the current one are there to look at; at the
  // end of the text what is missing counts as absent.
  auto ahead = [&](size_t k) { return final || i + k < n; };
  auto at = [&](size_t k) -> char { return i + k < n ? buf[i + k] : '\0'; };
  auto hold = [&] { carry_.assign(buf.substr(i)); };
  auto addQuoted = [&](char c) {
    if (!keepQuoted_) return;
    if (quoted_.size() < kKeep)
      quoted_ += c;
    else
      quotedLong_ = true;
  };
  // A backslash command of the client at i; "\-" (a dump tool's "enable
  // the sandbox mode") only takes rights away.
  auto clientCommand = [&] {
    char cmd = at(1);
    if (cmd != '-') found(std::string(kUnchecked), std::string("\\") + (cmd > ' ' ? std::string(1, cmd) : ""));
    i += cmd == '\0' ? 1 : 2;
  };
  auto punct = [&](char c, bool assign = false) {
    Token t{Tok::Punct};
    t.punct = c;
    t.assign = assign;
    emit(std::move(t), target);
  };
  while (i < n) {
    const char c = buf[i];
    switch (lex_) {
      case Lex::Code: {
        if (versionDigits_) {
          if (isDigit(c)) {
            version_ += c;
            i++;
            continue;
          }
          versionDigits_ = false;
          // A version no server has (99.x): no server runs it; dump tools
          // write notes for the client that way (`/*M!999999\- ...*/`).
          if (version_.size() >= 6 && version_ >= "990000") {
            versioned_ = false;
            lex_ = Lex::NoteComment;
            continue;
          }
        }
        if (c == delimiter_[0]) {
          if (!ahead(delimiter_.size() - 1)) return hold();
          if (buf.substr(i, delimiter_.size()) == delimiter_) {
            emitWord(target);
            tokenLine_ = line_;
            endStatement(target, true);
            i += delimiter_.size();
            continue;
          }
        }
        if (wordChar(c) || (c == '.' && word_.starts_with("@@"))) {
          if (word_.empty()) tokenLine_ = line_;
          // The rest of the word at once, up to a byte that may begin the delimiter.
          const bool system = word_.starts_with("@@");
          size_t stop = i + 1;
          while (stop < n && buf[stop] != delimiter_[0] && (wordChar(buf[stop]) || (system && buf[stop] == '.')))
            stop++;
          word_.append(buf.substr(i, stop - i));
          i = stop;
          continue;
        }
        if (c == '@' && word_.empty()) {
          if (!ahead(2)) return hold();
          tokenLine_ = line_;
          varPrefix_ = at(1) == '@' ? "@@" : "@";
          i += varPrefix_.size();
          char q = at(0);
          if (q == '\'' || q == '"' || q == '`') {
            lex_ = q == '\'' ? Lex::Single : q == '"' ? Lex::Double : Lex::Back;
            quoted_.clear();
            quotedLong_ = false;
            quotedVar_ = keepQuoted_ = true;
            i++;
          } else {
            word_ = varPrefix_;
          }
          continue;
        }
        emitWord(target);
        if (lex_ != Lex::Code) continue;  // DELIMITER: its argument follows
        if ((c == ',' || c == '(') && skipRows_ && rowsNext()) {
          if (const size_t past = rowData(buf, i); past != i) {
            i = past;
            continue;
          }
        }
        if (c == '\n') {
          line_++;
          i++;
          continue;
        }
        if (blank(c)) {
          i++;
          continue;
        }
        tokenLine_ = line_;
        switch (c) {
          case '\'':
          case '"':
          case '`':
            lex_ = c == '\'' ? Lex::Single : c == '"' ? Lex::Double : Lex::Back;
            quoted_.clear();
            quotedLong_ = false;
            quotedVar_ = false;
            // A string's text matters only as a value being given: row data is not kept.
            keepQuoted_ = c != '\'' || expectValue_;
            i++;
            continue;
          // Inside a versioned comment every comment form is read as code:
          // whether the server ends its comment there or not, nothing hides.
          case '#':
            if (versioned_) break;
            lex_ = Lex::LineComment;
            i++;
            continue;
          case '-':
            if (!ahead(2)) return hold();
            if (!versioned_ && at(1) == '-' && static_cast<unsigned char>(at(2)) <= ' ') {
              lex_ = Lex::LineComment;
              i += 2;
              continue;
            }
            break;
          case '/':
            if (!ahead(3)) return hold();
            if (at(1) == '*') {
              if (at(2) == '!' || (at(2) == 'M' && at(3) == '!')) {
                versioned_ = versionDigits_ = true;
                version_.clear();
                i += at(2) == '!' ? 3 : 4;
              } else if (versioned_) {
                break;
              } else {
                lex_ = Lex::BlockComment;
                i += 2;
              }
              continue;
            }
            break;
          case '*':
            if (versioned_) {
              if (!ahead(1)) return hold();
              if (at(1) == '/') {
                versioned_ = false;
                i += 2;
                continue;
              }
            }
            break;
          case '\\':
            if (!ahead(1)) return hold();
            clientCommand();
            continue;
          case ':':
            if (!ahead(1)) return hold();
            if (at(1) == '=') {
              punct('=', true);
              i += 2;
              continue;
            }
            break;
          default:
            break;
        }
        punct(c);
        i++;
        continue;
      }
      case Lex::Single:
      case Lex::Double:
      case Lex::Back: {
        const char q = lex_ == Lex::Single ? '\'' : lex_ == Lex::Double ? '"' : '`';
        const bool escapes = lex_ == Lex::Single ? !backslashLiteral_
                             : lex_ == Lex::Double ? !backslashLiteral_ && !ansiQuotes_
                                                   : false;
        if (c != q && c != '\n' && !(escapes && c == '\\')) {
          // A run of ordinary characters at once: row data is most of a dump.
          const size_t stop = i + 1 + firstOf(buf.substr(i + 1), q, '\n', escapes ? '\\' : q);
          std::string_view run = buf.substr(i, stop - i);
          if (keepQuoted_) {
            size_t room = quoted_.size() < kKeep ? kKeep - quoted_.size() : 0;
            quoted_.append(run.substr(0, room));
            if (run.size() > room) quotedLong_ = true;
          }
          i = stop;
          continue;
        }
        if (c == '\n') line_++;
        if (escapes && c == '\\') {
          if (!ahead(1)) return hold();
          if (at(1) == '\n') line_++;
          if (i + 1 < n) addQuoted(at(1));
          i += 2;
          continue;
        }
        if (c == q) {
          if (!ahead(1)) return hold();
          if (at(1) == q) {
            addQuoted(q);
            i += 2;
            continue;
          }
          i++;
          lex_ = Lex::Code;
          Token t{quotedVar_ ? Tok::Var : q == '\'' ? Tok::Str : q == '"' ? Tok::Double : Tok::Back};
          t.text = quotedVar_ ? varPrefix_ + quoted_ : quoted_;
          if (quotedLong_) t.text += "…";
          quotedVar_ = false;
          emit(std::move(t), target);
          continue;
        }
        addQuoted(c);
        i++;
        continue;
      }
      case Lex::LineComment:
        if (c == '\n') {
          line_++;
          lex_ = Lex::Code;
        }
        i++;
        continue;
      case Lex::BlockComment:
        if (c == '\n') line_++;
        if (c == '*') {
          if (!ahead(1)) return hold();
          if (at(1) == '/') {
            lex_ = Lex::Code;
            i += 2;
            continue;
          }
        }
        i++;
        continue;
      case Lex::NoteComment:
        // The server skips it; the client still runs its backslash commands.
        if (c == '\n') line_++;
        if (c == '*' || c == '\\') {
          if (!ahead(1)) return hold();
          if (c == '*' && at(1) == '/') {
            lex_ = Lex::Code;
            i += 2;
            continue;
          }
          if (c == '\\') {
            clientCommand();
            continue;
          }
        }
        i++;
        continue;
      case Lex::DelimArg:
        // The client's DELIMITER: the first word of the rest of the line.
        if (c == '\n' || blank(c)) {
          if (!delimArg_.empty()) delimiter_ = delimArg_;
          if (c == '\n') {
            line_++;
            lex_ = Lex::Code;
            hardStart_ = softStart_ = true;
          } else if (!delimArg_.empty()) {
            lex_ = Lex::DelimRest;
          }
          i++;
          continue;
        }
        delimArg_ += c;
        i++;
        continue;
      case Lex::DelimRest:
        if (c == '\n') {
          line_++;
          lex_ = Lex::Code;
          hardStart_ = softStart_ = true;
        }
        i++;
        continue;
    }
  }
}

// ---- row data -----------------------------------------------------------------------
//
// Most of a dump is the rows of extended INSERTs: parentheses, commas,
// numbers, NULL, TRUE and FALSE, and single-quoted strings. Read as tokens,
// they change nothing the statement reader keeps but the paren levels, the
// previous token, the line and a few flags, once nothing waits for a value or
// a name (rowsNext, asked between tokens). rowData takes such a run at once and leaves the reader as
// those tokens would have. It stops before anything else (a word, another
// quote, a comment, the delimiter, a string or word the buffer does not hold
// whole) and the token reader goes on from there.

bool dumpReach::rowsNext() const {
  return pendingTarget_.empty() && !haveValue_ && !expectValue_ &&
         dynamic_.empty() && chainParts_ == 0 && engineEq_ == 0 && unionEq_ == 0 && !setStatement_ &&
         levels_.back().list == List::None && prev_.kind != Tok::Word;  // NEXTVAL( opens a list of names
}

size_t dumpReach::rowData(std::string_view buf, size_t i) {
  const size_t n = buf.size();
  const char delim = delimiter_[0];
  const char escape = backslashLiteral_ ? '\'' : '\\';  // the quote again where a backslash is plain
  int64_t line = line_, tokenLine = tokenLine_;
  bool taken = false, value = false, string = false;
  Tok kind = Tok::End;
  char punct = 0;
  while (i < n) {
    const char c = buf[i];
    // A level opened where a name goes, or left where names are listed:
    // what follows is for the token reader.
    if (c == delim || levels_.back().list != List::None) break;
    if (c == '\n') {
      line++;
      i++;
      continue;
    }
    if (blank(c)) {
      i++;
      continue;
    }
    size_t past = 0;
    if (c == '\'') {
      int64_t lines = 0;
      for (size_t j = i + 1;;) {
        j += firstOf(buf.substr(j), '\'', '\n', escape);
        if (j + 1 >= n) break;  // its end, or what its last byte means, is not here
        if (buf[j] == '\n') {
          lines++;
          j++;
        } else if (buf[j] == '\\' && escape == '\\') {
          if (buf[j + 1] == '\n') lines++;
          j += 2;
        } else if (buf[j + 1] == '\'') {
          j += 2;
        } else {
          past = j + 1;
          break;
        }
      }
      if (past == 0) break;
      tokenLine = line;
      line += lines;
      kind = Tok::Str;
      punct = 0;
      value = string = true;
    } else if (wordChar(c)) {
      size_t j = i + 1;
      while (j < n && wordChar(buf[j]) && buf[j] != delim) j++;
      if (j == n || buf[j] == delim) break;  // the word may go on
      std::string_view w = buf.substr(i, j - i);
      if (!numeric(w) && !base::ascii::EqualFold(w, "NULL") && !base::ascii::EqualFold(w, "TRUE") &&
          !base::ascii::EqualFold(w, "FALSE"))
        break;
      past = j;
      tokenLine = line;
      kind = Tok::Num;
      punct = 0;
      value = true;
    } else if (c == '(' || c == ')' || c == ',' || c == '.' || c == '+' || c == '-') {
      if (c == '-' && (i + 1 == n || buf[i + 1] == '-')) break;  // perhaps a comment
      if (c == ')' && levels_.size() > 1) {
        if (levels_.back().fromExpect) break;
        levels_.pop_back();
      }
      if (c == '(') levels_.push_back(Level{});
      past = i + 1;
      tokenLine = line;
      kind = Tok::Punct;
      punct = c;
    } else {
      break;
    }
    i = past;
    taken = true;
  }
  line_ = line;
  if (!taken) return i;
  tokenLine_ = tokenLine;
  setTarget_ = schemaNext_ = false;
  if (value) intoList_ = false;
  if (string) {
    quoted_.clear();
    quotedLong_ = quotedVar_ = keepQuoted_ = false;
  }
  prev_.kind = kind;
  prev_.punct = punct;
  prev_.assign = false;
  return i;
}

void dumpReach::emitWord(std::string_view target) {
  if (word_.empty()) return;
  Token t;
  // Numbers, and the literals NULL, TRUE and FALSE that fill row data: a
  // value whose text is of no use.
  if (numeric(word_) || base::ascii::EqualFold(word_, "NULL") || base::ascii::EqualFold(word_, "TRUE") ||
      base::ascii::EqualFold(word_, "FALSE")) {
    t.kind = Tok::Num;
    word_.clear();
    return emit(std::move(t), target);
  }
  t.text = word_;
  word_.clear();
  if (t.text[0] == '@') {
    t.kind = Tok::Var;
  } else {
    t.kind = Tok::Word;
    t.upper = base::ascii::ToUpper(t.text);
    if (t.upper == "DELIMITER" && hardStart_ && !versioned_) {
      lex_ = Lex::DelimArg;
      delimArg_.clear();
      return;
    }
  }
  emit(std::move(t), target);
}

// ---- the statements ------------------------------------------------------------------

void dumpReach::endChain(const Token& next, std::string_view target) {
  if (chainParts_ >= 2 && (chainObject_ || chainParts_ >= 3 || (next.kind == Tok::Punct && next.punct == '(')))
    if (!base::ascii::EqualFold(chainFirst_, target)) found(std::string(kCross), chainFirst_, chainLine_);
  chainParts_ = 0;
  afterDot_ = false;
}

void dumpReach::endStatement(std::string_view target, bool hard) {
  Token end{Tok::End};
  settleValue(end);
  if (chainParts_ > 0) endChain(end, target);
  levels_.assign(1, Level{});
  head_.clear();
  setStatement_ = false;
  hardStart_ = hard || hardStart_;
  softStart_ = true;
  schemaNext_ = setTarget_ = intoList_ = sawSelect_ = expectValue_ = false;
  definerEq_ = 0;
  dynamic_.clear();
  pendingTarget_.clear();
  unionEq_ = engineEq_ = 0;
  prevWord_.clear();
  prev_ = end;
}

void dumpReach::settleValue(const Token& next) {
  if (!haveValue_) return;
  haveValue_ = false;
  // A value is taken as it stands only when nothing follows it in the same
  // expression; anything else is an expression this reader does not follow.
  bool alone = next.kind == Tok::End ||
               (next.kind == Tok::Punct && (next.punct == ',' || next.punct == ';' || next.punct == ')')) ||
               (next.kind == Tok::Word && (next.upper == "FOR" || next.upper == "COLLATE"));
  assigned(assignTo_, alone ? value_ : Value{}, valueLine_);
  assignTo_.clear();
}

dumpReach::Value dumpReach::valueOf(const Token& t) const {
  switch (t.kind) {
    case Tok::Str:
    case Tok::Back:
    case Tok::Double:
      return {Value::Literal, t.text};
    case Tok::Word:
      if (t.upper == "DEFAULT") return {Value::Default, ""};
      return {Value::Literal, t.text};
    case Tok::Var:
      if (t.text.starts_with("@@")) {
        std::string v = systemVariable(t.text);
        if (v == "sql_mode") return {Value::Mode, ""};
        if (v == "character_set_client") return {Value::Charset, ""};
        return {};
      }
      return {Value::Variable, base::ascii::ToLower(t.text)};
    default:
      return {};
  }
}

void dumpReach::assigned(const std::string& to, const Value& v, int64_t line) {
  if (to.empty()) return;
  if (to[0] == '@') {
    vars_[to].push_back(v);
    return;
  }
  std::string what = to == "sql_mode" ? "SET sql_mode" : "SET NAMES";
  if (v.kind == Value::Variable) {
    uses_.push_back({v.text, what, line});  // judged at the end, once every value it is given is known
    return;
  }
  if (!safeValue(v, what, 0)) found(std::string(kUnchecked), what, line);
}

bool dumpReach::safeValue(const Value& v, const std::string& what, int depth) const {
  const bool mode = what == "SET sql_mode";
  switch (v.kind) {
    case Value::Default:
      return true;
    case Value::Mode:
      return mode;
    case Value::Charset:
      return !mode;
    case Value::Literal:
      if (mode) return modeFlags(v.text) == ModeFlags{backslashLiteral_, ansiQuotes_};
      return !oneOf(base::ascii::ToLower(v.text), kUnsafeCharsets);
    case Value::Variable: {
      // A variable the dump never sets holds what the session was given some
      // other way: not known.
      auto it = vars_.find(v.text);
      if (depth > 8 || it == vars_.end()) return false;
      for (const Value& given : it->second)
        if (!safeValue(given, what, depth + 1)) return false;
      return true;
    }
    case Value::Unknown:
      break;
  }
  return false;
}

void dumpReach::emit(Token&& t, std::string_view target) {
  // DEFINER = <login>: only the caller's own login (CURRENT_USER) is one
  // the import's login may name; any other the server refuses it, after
  // what came before has run.
  if (definerEq_ == 2) {
    definerEq_ = 0;
    if (!(t.kind == Tok::Word && t.upper == "CURRENT_USER")) found(std::string(kPrivileged), "DEFINER");
  } else if (definerEq_ == 1) {
    definerEq_ = t.kind == Tok::Punct && t.punct == '=' ? 2 : 0;
  }
  // What the previous tokens left waiting.
  std::string pending;
  if (!pendingTarget_.empty()) pending.swap(pendingTarget_);
  settleValue(t);
  if (!dynamic_.empty()) {
    if ((t.kind == Tok::Word && t.upper != "ON") || t.kind == Tok::Back)
      found(std::string(kUnchecked), dynamic_);
    dynamic_.clear();
  }
  if (expectValue_) {
    expectValue_ = false;
    value_ = valueOf(t);
    valueLine_ = tokenLine_;
    haveValue_ = true;
  }
  const bool name = t.kind == Tok::Word || t.kind == Tok::Back || t.kind == Tok::Double;
  if (chainParts_ > 0) {
    if (afterDot_ && (name || (t.kind == Tok::Punct && t.punct == '*'))) {
      chainParts_++;
      afterDot_ = false;
      remember(std::move(t));
      return;
    }
    if (!afterDot_ && t.kind == Tok::Punct && t.punct == '.') {
      afterDot_ = true;
      remember(std::move(t));
      return;
    }
    endChain(t, target);
  }
  // ENGINE [=] <name>, UNION = ( <tables> ): a Word or "=" keeps them going.
  const bool eq = t.kind == Tok::Punct && t.punct == '=';
  if (!eq && t.kind != Tok::Word) engineEq_ = 0;
  if (unionEq_ == 1 && !eq) unionEq_ = 0;
  if (unionEq_ == 2 && !(t.kind == Tok::Punct && t.punct == '(')) unionEq_ = 0;
  const bool inSet = setStatement_;
  const bool target0 = setTarget_;
  setTarget_ = false;

  switch (t.kind) {
    case Tok::Punct:
      switch (t.punct) {
        case '(': {
          Level next;
          // INSERT(, REPLACE( and TRUNCATE( are functions, not statements.
          if (prev_.kind == Tok::Word &&
              (prev_.upper == "INSERT" || prev_.upper == "REPLACE" || prev_.upper == "TRUNCATE"))
            list() = List::None;
          if (unionEq_ == 2 || (prev_.kind == Tok::Word && (prev_.upper == "NEXTVAL" || prev_.upper == "SETVAL" ||
                                                             prev_.upper == "LASTVAL"))) {
            next.list = List::Expect;
          } else if (list() == List::Expect) {
            next.list = List::Expect;
            next.fromExpect = true;
          }
          unionEq_ = 0;
          schemaNext_ = false;
          levels_.push_back(next);
          break;
        }
        case ')':
          if (levels_.size() > 1) {
            bool fromExpect = levels_.back().fromExpect;
            levels_.pop_back();
            if (fromExpect) list() = List::InList;
          }
          break;
        case ',':
          if (list() == List::InList) list() = List::Expect;
          if (inSet && levels_.size() == 1) setTarget_ = true;
          break;
        case ';':
          endStatement(target, false);
          return;
        case '=':
          if (!pending.empty() && (pending[0] != '@' || inSet || t.assign)) {
            assignTo_ = pending;
            expectValue_ = true;
          } else if (!pending.empty()) {
            vars_[pending].push_back(Value{});  // "@x = ..." where it may be set
          }
          if (prev_.kind == Tok::Var) {
            std::string v = base::ascii::ToLower(prev_.text);
            if (v.starts_with("@@global.") || v.starts_with("@@persist")) {
              found(std::string(kPrivileged), "SET @@GLOBAL");
            }
          }
          if (unionEq_ == 1) unionEq_ = 2;
          break;
        default:
          break;
      }
      if (list() == List::Expect && t.punct != '(' && t.punct != ')' && t.punct != ',') list() = List::None;
      if (t.punct != '(') schemaNext_ = false;
      break;
    case Tok::Var: {
      std::string v = base::ascii::ToLower(t.text);
      if (v.starts_with("@@")) {
        std::string sys = systemVariable(v);
        if (!v.starts_with("@@global.") && (sys == "sql_mode" || sys == "character_set_client"))
          pendingTarget_ = sys == "sql_mode" ? "sql_mode" : "charset";
      } else {
        pendingTarget_ = v;
        // Set where this reader does not see the value: into a SELECT's
        // variables, or by a procedure's OUT parameter.
        if (intoList_ || (!head_.empty() && head_[0] == "CALL" && levels_.size() > 1)) vars_[v].push_back(Value{});
      }
      if (list() == List::Expect) list() = List::None;
      schemaNext_ = false;
      break;
    }
    case Tok::Str:
    case Tok::Num:
      if (list() == List::Expect) list() = List::None;
      schemaNext_ = false;
      intoList_ = false;
      break;
    case Tok::Back:
    case Tok::Double:
      intoList_ = false;
      if (schemaNext_) {
        schemaNext_ = false;
        if (!base::ascii::EqualFold(t.text, target)) found(std::string(kCross), t.text);
        break;
      }
      chainFirst_ = t.text;
      chainParts_ = 1;
      chainLine_ = tokenLine_;
      chainObject_ = list() == List::Expect;
      if (chainObject_) list() = List::InList;
      break;
    case Tok::Word:
      keyword(t, target, inSet, target0);
      break;
    case Tok::End:
      break;
  }
  remember(std::move(t));
}

void dumpReach::remember(Token&& t) {
  if (t.kind == Tok::Word || t.kind == Tok::Var) {
    prev_ = std::move(t);
    return;
  }
  // No text is read from the others: their strings are left as they are.
  prev_.kind = t.kind;
  prev_.punct = t.punct;
  prev_.assign = t.assign;
}

void dumpReach::keyword(const Token& t, std::string_view target, bool inSet, bool setTarget) {
  const std::string& u = t.upper;
  const std::string before = prevWord_;
  if (softStart_) {
    head_.clear();
    softStart_ = false;
  }
  const bool hard = std::exchange(hardStart_, false);
  if (head_.size() < 8) head_.push_back(u);
  const size_t k = head_.size();
  if (k == 1) setStatement_ = u == "SET";
  intoList_ = u == "INTO";

  // Statements by their first words.
  if (k == 1) {
    if (u == "GRANT" || u == "REVOKE" || u == "FLUSH" || u == "SHUTDOWN") found(std::string(kPrivileged), u);
    if (hard && oneOf(u, kClient)) found(std::string(kUnchecked), base::ascii::ToLower(u));
  }
  if (k == 2 && head_[0] == "LOAD" && (u == "DATA" || u == "XML")) found(std::string(kPrivileged), "LOAD " + u);
  if (k == 2 && head_[0] == "SET" && u == "PASSWORD") found(std::string(kPrivileged), "SET PASSWORD");
  if (u == "DEFINER" && levels_.size() == 1 && (head_[0] == "CREATE" || head_[0] == "ALTER")) definerEq_ = 1;
  if (k == 2 && (head_[0] == "INSTALL" || head_[0] == "UNINSTALL") && (u == "PLUGIN" || u == "SONAME"))
    found(std::string(kPrivileged), head_[0] + " " + u);
  if (k >= 2 && oneOf(u, kServerObjects) &&
      (head_[0] == "CREATE" || head_[0] == "DROP" || head_[0] == "ALTER" || head_[0] == "RENAME") &&
      std::all_of(head_.begin() + 1, head_.end() - 1, [](const std::string& w) {
        return w == "OR" || w == "REPLACE" || w == "IF" || w == "NOT" || w == "EXISTS";
      }))
    found(std::string(kPrivileged), head_[0] + " " + u);
  if (inSet && (k == 2 || setTarget) && (u == "GLOBAL" || u == "PERSIST" || u == "PERSIST_ONLY"))
    found(std::string(kPrivileged), u == "GLOBAL" ? "SET GLOBAL" : "SET PERSIST");
  if (u == "PREPARE" || u == "EXECUTE") dynamic_ = u;
  if (before == "INTO" && (u == "OUTFILE" || u == "DUMPFILE"))
    found(std::string(kPrivileged), "SELECT … INTO " + u);
  if (engineEq_ == 1 && oneOf(u, kOtherEngines)) found(std::string(kUnchecked), "ENGINE=" + u);
  engineEq_ = u == "ENGINE" ? 1 : 0;
  if (u == "UNION") unionEq_ = 1;
  if (u == "SELECT" || u == "DELETE") {
    levels_.back().query = true;
    if (u == "SELECT") sawSelect_ = true;
  }

  // The client character set and sql_mode, which decide how the rest is read.
  if (inSet && (((k == 2 || setTarget) && (u == "NAMES" || u == "CHARSET")) ||
                (u == "SET" && before == "CHARACTER" && k >= 3))) {
    assignTo_ = "charset";
    expectValue_ = true;
  }
  if ((u == "SQL_MODE" || u == "CHARACTER_SET_CLIENT") && !(prev_.kind == Tok::Punct && prev_.punct == '.'))
    pendingTarget_ = u == "SQL_MODE" ? "sql_mode" : "charset";

  prevWord_ = u;
  if (oneOf(u, kSoft)) {
    softStart_ = true;  // the paren levels stay: THEN and ELSE also stand inside CASE expressions
    return;
  }

  // Names of databases, and of objects that a database may qualify.
  if (schemaNext_) {
    if (u == "IF" || u == "NOT" || u == "EXISTS") return;
    schemaNext_ = false;
    if (!oneOf(u, kNoSchema) && !base::ascii::EqualFold(t.text, target)) found(std::string(kCross), t.text);
    return;
  }
  if (u == "DATABASE" || u == "SCHEMA" || (u == "USE" && k == 1)) {
    schemaNext_ = true;
    return;
  }
  List& l = list();
  const bool indexStatement =
      (head_[0] == "CREATE" || head_[0] == "DROP") && std::find(head_.begin(), head_.end(), "INDEX") != head_.end();
  bool object = oneOf(u, kObject) || (u == "FROM" && levels_.back().query) ||
                ((u == "INSERT" || u == "REPLACE" || u == "TRUNCATE") && k == 1) ||
                (u == "UPDATE" && before != "KEY" && before != "FOR") ||
                (u == "ON" && (before == "INSERT" || before == "UPDATE" || before == "DELETE" || indexStatement)) ||
                (u == "LIKE" && head_[0] == "CREATE" && std::find(head_.begin(), head_.end(), "TABLE") != head_.end() &&
                 !sawSelect_);
  if (object) {
    l = List::Expect;
    return;
  }
  if (l == List::Expect) {
    if (oneOf(u, kModifiers)) return;
    if (u == "ON" || oneOf(u, kEnd)) {
      l = List::None;
      return;
    }
    chainFirst_ = t.text;
    chainParts_ = 1;
    chainLine_ = tokenLine_;
    chainObject_ = true;
    l = List::InList;
    return;
  }
  if (l == List::InList && oneOf(u, kEnd)) l = List::None;
  chainFirst_ = t.text;
  chainParts_ = 1;
  chainLine_ = tokenLine_;
  chainObject_ = false;
}

}  // namespace kelvra::db
