// The portable rewrite of a SQL dump: DEFINER clauses out, MariaDB-only
// collation names and one-engine sql_mode values replaced, so the dump loads
// on the other engine family and other versions.
//
// Only statement syntax is rewritten, never data. A small lexer follows the
// dump from its first byte to its last, across lines and pieces: string
// literals ('…', "…", with backslash escapes and doubled quotes), quoted
// identifiers (`…`), comments (#, -- , /* */) and the versioned comments
// (/*!NNNNN … */, /*M!NNNNNN … */) that the server runs as code; the
// statements (ended by ";" or the DELIMITER the dump set) and the keyword
// each begins with. A rule applies only where it belongs:
//   - a DEFINER clause (definerPattern) and SQL SECURITY DEFINER, in the code
//     and quoted names of a CREATE or ALTER statement;
//   - a _uca1400_ collation name (ucaCollationPattern), as a bare word in the
//     code of a CREATE, ALTER or SET statement;
//   - a sql_mode list (sqlModePattern), when "sql_mode =" is code of a SET
//     statement and the list is the whole literal that follows it.
// What lies in a string literal or a comment, and every INSERT, REPLACE or
// UPDATE, passes byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/export.hpp"

namespace kelvra::db {

class portableRewriter {
 public:
  struct Rules {
    bool Definers = true;         // definerPattern, through portableDefiner
    bool DefinerSecurity = false; // SQL SECURITY DEFINER → SQL SECURITY INVOKER
    bool Collations = true;       // portableCollation, noted
    bool SQLModes = true;         // portableSQLMode
  };
  explicit portableRewriter(Rules rules) : rules_(rules) {}

  // One piece of the dump, in order: a line with its newline, the last piece
  // of a longer line, or its unterminated end. `scratch` holds the rewritten
  // form when there is one; the counters and notes go to stats().
  std::string_view Line(std::string_view line, std::string& scratch);
  // A piece that passes unchanged (one before the last of a line longer than
  // the reading buffer); the lexer reads it all the same.
  void Pass(std::string_view piece);

  dumpStats& stats() { return stats_; }
  // Whether the next byte begins a statement: not inside a literal, a
  // comment or a statement already begun.
  bool AtStatementStart() const {
    return ls_.mode == Mode::code && ls_.stmt == Stmt::start && ls_.word.empty() && !ls_.versioned;
  }

 private:
  enum class Mode : uint8_t { code, single, dbl, ident, block, line, command };
  enum class Stmt : uint8_t { start, syntax, set, other };
  // Byte classes that Line records for the rules.
  enum : uint8_t { kCode = 1, kIdent = 2, kLiteral = 4, kSyntax = 8, kSet = 16 };

  // Reads s, recording each byte's class when asked; whether any byte was
  // code or a quoted name of a CREATE, ALTER or SET statement.
  bool lex(std::string_view s, std::vector<uint8_t>* classes);
  void endStatement();
  void classify();
  bool needsRules(std::string_view line) const;

  // Where the lexer stands: all it carries from one byte to the next.
  struct lexState {
    Mode mode = Mode::code;
    Stmt stmt = Stmt::start;
    bool versioned = false;    // inside /*! … */, which is code
    bool skipVersion = false;  // the digits after /*! or /*M!
    bool escaped = false;      // a backslash inside a literal took the next byte
    char prev = 0;             // the byte before, for two-byte tokens
    int dashes = 0;            // "-" seen in a row in code
    bool opening = false;      // "/*" seen, waiting for "!" or "M!"
    bool openingM = false;     // "/*M" seen
    std::string word;          // the first word of the statement, being read
    std::string delimiter = ";";
    std::string newDelimiter;  // the argument of a DELIMITER command
    bool delimiterRead = false;
  };

  Rules rules_;
  dumpStats stats_;
  lexState ls_;
  std::vector<uint8_t> classes_;
};

// The rules of `db export`: definers, collations and sql_mode values.
portableRewriter::Rules exportRules();
// The rules of `db import` with portable on: the export's, and SQL SECURITY
// DEFINER made INVOKER.
portableRewriter::Rules importRules();
// The rules of the live migration's database pass: definers only (the
// restore login becomes the definer).
portableRewriter::Rules definerRules();

}  // namespace kelvra::db
