// The template lexer: splits a template text into items the way Go's
// text/template/parse lexer does, delimiters "{{" and "}}", with the trim
// markers "{{- " and " -}}". Used by the parser only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvra::tmpl::parse {

enum class Item : unsigned char {
  Error,  // val holds the message
  Bool,
  Char,  // a printable ASCII character such as ','
  CharConstant,
  Comment,
  Complex,
  Assign,   // =
  Declare,  // :=
  EOF_,
  Field,  // .Name
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,  // $name
  // Keywords follow.
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  Item typ = Item::EOF_;
  int pos = 0;
  std::string_view val;
  int line = 1;
  std::string msg;  // Error items: the message
};

// Lexes the whole text; the list ends with an EOF or an Error item.
std::vector<Token> Lex(std::string_view text);

// Go's item.String(): EOF, the error text, <keyword>, or the quoted value.
std::string TokenString(const Token& t);

}  // namespace kelvra::tmpl::parse
