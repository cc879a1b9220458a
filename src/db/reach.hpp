// What a dump reaches beyond its own database.
//
// The line patterns of the import's scanner see one line at a time and only
// the statement forms a dump tool writes. A hostile dump is not bound to
// those: it splits a statement over lines, qualifies a name in any clause
// (`INSERT INTO `alice_wp`.t`, `... FROM alice_wp.t`), hides a statement in a
// versioned comment (which the server runs), puts it after another one on
// the same line, or builds it at run time. dumpReach reads the text the way
// the server and the client read it: strings, quoted names, comments and
// versioned comments, statement ends (the client's DELIMITER included),
// across lines and across the unscanned pieces of over-long lines. It finds:
//   cross_schema          a database other than the target named as the
//                         qualifier of an object (`db.t` where a table,
//                         view, routine, trigger, event or sequence goes;
//                         `db.t.c`; `db.f(`), or by USE and the DATABASE
//                         and SCHEMA statements;
//   privileged_statement  the server-wide statements, wherever they start
//                         (SET PASSWORD among them), and a DEFINER clause
//                         that names a login (anything but CURRENT_USER):
//                         the import's own login may create no object
//                         that runs as another;
//   unchecked_statement   what would change how the rest is read or run
//                         beyond any check: PREPARE and EXECUTE, client
//                         commands (a backslash command, connect, source,
//                         system, tee, pager, charset), an sql_mode that
//                         turns NO_BACKSLASH_ESCAPES or ANSI_QUOTES on or
//                         off, a client character set whose characters can
//                         end in a backslash byte (big5, cp932, gbk, sjis,
//                         gb18030), a table engine that opens another
//                         server's or database's tables (CONNECT,
//                         FEDERATED, SPIDER). A value the reader cannot
//                         follow (an expression, a variable set from one)
//                         counts as a change.
// A column qualified by its table or alias (`t.id`, `NEW.id`) is not a
// database name and is never reported. One reader serves one pass; it holds
// no lock and is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::db {

struct reachFinding {
  std::string code;     // cross_schema, privileged_statement, unchecked_statement
  std::string subject;  // the other database, or the kind of statement
  int64_t line = 0;     // the line it stands on, counting from 1
  friend bool operator==(const reachFinding&, const reachFinding&) = default;
};

class dumpReach {
 public:
  // The mode sessions start in (the server's global sql_mode): whether a
  // backslash is an ordinary character in strings (NO_BACKSLASH_ESCAPES) and
  // whether double quotes enclose names (ANSI_QUOTES).
  dumpReach() = default;
  dumpReach(bool backslashLiteral, bool ansiQuotes);
  // The reader for sessions that start in this sql_mode (as the server
  // reports @@GLOBAL.sql_mode).
  static dumpReach ForMode(std::string_view sqlMode);

  // The next bytes of the text exactly as the client receives them.
  void feed(std::string_view text, std::string_view target);
  // The end of the text: the last statement, and the judgement of every
  // value that was taken from a variable.
  void finish(std::string_view target);
  // The findings since the last call, in the order found.
  std::vector<reachFinding> take();
  // Whether runs of row data are taken without making tokens of them (the
  // default). The findings are the same either way; tests compare the two.
  void skipRows(bool on) { skipRows_ = on; }

 private:
  enum class Lex { Code, Single, Double, Back, LineComment, BlockComment, NoteComment, DelimArg, DelimRest };
  enum class Tok { Word, Back, Double, Str, Num, Var, Punct, End };
  struct Token {
    Tok kind = Tok::End;
    std::string text;   // as written (a long string cut short); a variable with its @ or @@
    std::string upper;  // a Word upper-cased
    char punct = 0;    // Punct: the character; '=' also for ":="
    bool assign = false;  // ":="
  };
  enum class List { None, Expect, InList };
  struct Level {
    List list = List::None;
    bool fromExpect = false;  // opened where an object was expected
    bool query = false;       // a SELECT or DELETE stands in it: its FROM names tables
  };
  // A value given to sql_mode, the client character set or a user variable.
  struct Value {
    enum Kind { Unknown, Literal, Mode, Charset, Default, Variable } kind = Unknown;
    std::string text;
  };
  struct VarUse {
    std::string var, what;  // the variable; "SET sql_mode" or "SET NAMES"
    int64_t line = 0;
  };

  void lex(std::string_view buf, bool final, std::string_view target);
  bool rowsNext() const;
  size_t rowData(std::string_view buf, size_t i);
  void emitWord(std::string_view target);
  void emit(Token&& t, std::string_view target);
  void remember(Token&& t);  // as prev_
  void endStatement(std::string_view target, bool hard);
  void endChain(const Token& next, std::string_view target);
  void found(const std::string& code, const std::string& subject, int64_t line = 0);
  void keyword(const Token& t, std::string_view target, bool inSet, bool setTarget);
  void settleValue(const Token& next);
  void assigned(const std::string& to, const Value& v, int64_t line);
  bool safeValue(const Value& v, const std::string& what, int depth) const;
  Value valueOf(const Token& t) const;
  List& list() { return levels_.back().list; }

  bool backslashLiteral_ = false, ansiQuotes_ = false;
  bool skipRows_ = true;
  std::vector<reachFinding> out_;

  // the reader
  Lex lex_ = Lex::Code;
  std::string carry_;      // bytes that need the next ones to be read
  std::string word_;       // a bare word being read
  std::string quoted_;     // the text of a string or quoted name being read
  bool quotedLong_ = false;
  bool quotedVar_ = false;  // the quoted text is a variable's name (@'x')
  bool keepQuoted_ = true;
  std::string varPrefix_;   // "@" or "@@" before it
  bool versioned_ = false;  // inside /*! ... */, which the server runs
  bool versionDigits_ = false;
  std::string version_;  // the digits after /*! or /*M!
  std::string delimiter_ = ";";
  std::string delimArg_;
  int64_t line_ = 1;
  int64_t tokenLine_ = 1;

  // the statement
  bool hardStart_ = true, softStart_ = true;
  std::vector<std::string> head_;  // the first words since the last soft start
  bool setStatement_ = false;      // they begin with SET
  std::vector<Level> levels_{Level{}};
  std::string prevWord_;
  Token prev_;  // its text and upper only for a Word or Var
  bool schemaNext_ = false;  // the next name is a database
  // a dotted chain of names: its first name, its length, and whether it began where an object goes
  std::string chainFirst_;
  int chainParts_ = 0;
  bool chainObject_ = false, afterDot_ = false;
  int64_t chainLine_ = 0;
  int unionEq_ = 0, engineEq_ = 0;
  int definerEq_ = 0;  // 1: DEFINER read in a CREATE or ALTER statement; 2: and its "="
  std::string dynamic_;  // PREPARE or EXECUTE, when the next token says whether it is the statement
  bool setTarget_ = false;  // the next token of a SET statement is an assignment target
  bool intoList_ = false, sawSelect_ = false;
  std::string pendingTarget_;  // a target read, waiting for its "="
  // an assignment waiting for its value and for what follows it
  std::string assignTo_;  // "sql_mode", "charset", "@var", or empty
  bool expectValue_ = false, haveValue_ = false;
  Value value_;
  int64_t valueLine_ = 0;

  // the variables: every value each was given, and the uses to judge at the end
  std::map<std::string, std::vector<Value>> vars_;
  std::vector<VarUse> uses_;
};

}  // namespace kelvra::db
