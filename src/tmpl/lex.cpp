/*
 * Splits template text into tokens in a single pass. Run switches between plain text and the
 * inside of an action according to inside_, which the delimiter functions set and clear. The text
 * from start_ to pos_ is the pending token: the scanning functions advance pos_, then emit cuts
 * the token out or ignore drops it. Lexing ends with an EOF_ token or, at the first problem, with
 * an Error token.
 */
#include "tmpl/lex.hpp"

#include <cstdint>
#include <string>

#include "tmpl/utf8.hpp"

namespace kelvra::tmpl::parse {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr int kTrimMarkerLen = 2;  // "- " or " -"
// Lies above the Unicode range, so it cannot be mistaken for a real character.
constexpr char32_t kEOF = 0xFFFFFFFF;

bool is_space(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool is_alnum(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }

// The marker needs its space: "{{- 3}}" trims, while "{{-3}}" holds the number -3.
bool has_left_trim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_space(s[1]); }
bool has_right_trim(std::string_view s) { return s.size() >= 2 && is_space(s[0]) && s[1] == '-'; }

// Item::Error means that the word is not a keyword.
Item keyword(std::string_view w) {
  static constexpr std::pair<std::string_view, Item> kKeys[] = {
      {".", Item::Dot},           {"block", Item::Block}, {"break", Item::Break},
      {"continue", Item::Continue}, {"define", Item::Define}, {"else", Item::Else},
      {"end", Item::End},         {"if", Item::If},       {"range", Item::Range},
      {"nil", Item::Nil},         {"template", Item::Template}, {"with", Item::With},
  };
  for (auto& [k, v] : kKeys)
    if (k == w) return v;
  return Item::Error;
}

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Moves the tokens out, so a Lexer is good for one run.
  std::vector<Token> Run() {
    while (!done_) inside_ ? lex_inside_action() : lex_text();
    return std::move(items_);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0, start_ = 0;
  // Byte length of the last rune read, or 0 at the end of input and after a backup, so only one
  // step back is possible.
  int width_ = 0;
  int line_ = 1, start_line_ = 1;
  int paren_depth_ = 0;
  bool inside_ = false, done_ = false;
  std::vector<Token> items_;

  char32_t next() {
    if (pos_ >= in_.size()) {
      width_ = 0;
      return kEOF;
    }
    auto [r, w] = DecodeRune(in_.substr(pos_));
    width_ = w;
    pos_ += w;
    if (r == '\n') line_++;
    return r;
  }
  char32_t peek() {
    char32_t r = next();
    backup();
    return r;
  }
  // Undoes the last next(), including its line count. At the end of input nothing was consumed, so
  // nothing is undone.
  void backup() {
    if (width_ > 0) {
      pos_ -= width_;
      if (in_[pos_] == '\n') line_--;
    }
    width_ = 0;
  }
  bool accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      next();
      return true;
    }
    return false;
  }
  void accept_run(std::string_view valid) {
    while (accept(valid)) {
    }
  }
  // Cuts out the pending text and starts the next token at pos_, so pos_ must already be at the
  // token's end. The line recorded is the one where the token began.
  Token this_item(Item t) {
    Token k;
    k.typ = t;
    k.pos = static_cast<int>(start_);
    k.val = in_.substr(start_, pos_ - start_);
    k.line = start_line_;
    start_ = pos_;
    start_line_ = line_;
    return k;
  }
  void emit_item(Token t) { items_.push_back(std::move(t)); }
  void emit(Item t) { emit_item(this_item(t)); }
  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (in_[i] == '\n') line_++;
  }
  void ignore() {
    // Lines passed by next() are counted already; only direct jumps count here.
    start_ = pos_;
    start_line_ = line_;
  }
  // Setting done_ stops Run, so the error is the last token; tokens found earlier are kept.
  void errorf(std::string msg) {
    Token t;
    t.typ = Item::Error;
    t.pos = static_cast<int>(start_);
    t.msg = std::move(msg);
    t.line = start_line_;
    items_.push_back(std::move(t));
    done_ = true;
  }
  // Advances pos_ directly over n bytes, counting their newlines.
  void skip(size_t n) {
    count_lines(pos_, pos_ + n);
    pos_ += n;
  }

  // Returns whether a closing delimiter starts here and whether it trims: " -}}" gives {true,
  // true} and "}}" gives {true, false}.
  std::pair<bool, bool> at_right_delim() const {
    auto rest = in_.substr(pos_);
    if (has_right_trim(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }

  bool at_terminator() {
    char32_t r = peek();
    if (is_space(r)) return true;
    switch (r) {
      case kEOF: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
    }
    return in_.substr(pos_).starts_with(kRightDelim);
  }

  void lex_text() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      skip(in_.size() - pos_);
      if (pos_ > start_) emit(Item::Text);
      emit(Item::EOF_);
      done_ = true;
      return;
    }
    if (x > pos_) {
      size_t trim = 0;
      // The trim marker after the delimiter removes white space before it. In "a \n{{- x}}" the
      // delimiter is at 3, e moves back to 1 and trim is 2, so the token is "a". The skipped part
      // still goes through skip to keep the line count right.
      if (has_left_trim(in_.substr(x + kLeftDelim.size()))) {
        size_t e = x;
        while (e > start_ && is_space(in_[e - 1])) e--;
        trim = x - e;
      }
      skip(x - trim - pos_);
      Token t = this_item(Item::Text);
      skip(trim);
      ignore();
      // Text that was only white space before a trim marker leaves no token.
      if (!t.val.empty()) emit_item(std::move(t));
    }
    lex_left_delim();
  }

  void lex_left_delim() {
    pos_ += kLeftDelim.size();
    bool trim = has_left_trim(in_.substr(pos_));
    size_t after = trim ? kTrimMarkerLen : 0;
    // A comment produces no tokens and leaves inside_ false, so Run carries on with plain text
    // after it.
    if (in_.substr(pos_ + after).starts_with(kLeftComment)) {
      skip(after);
      ignore();
      lex_comment();
      return;
    }
    // The token is cut before the marker is skipped, so its text is just "{{".
    Token t = this_item(Item::LeftDelim);
    inside_ = true;
    skip(after);
    ignore();
    paren_depth_ = 0;
    emit_item(std::move(t));
  }

  void lex_comment() {
    pos_ += kLeftComment.size();
    size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    skip(x + kRightComment.size() - pos_);
    auto [delim, trim] = at_right_delim();
    if (!delim) return errorf("comment ends before closing delimiter");
    if (trim) skip(kTrimMarkerLen);
    pos_ += kRightDelim.size();
    if (trim) skip(left_trim_length());
    ignore();
  }

  size_t left_trim_length() const {
    size_t n = 0;
    while (pos_ + n < in_.size() && is_space(in_[pos_ + n])) n++;
    return n;
  }

  // Called only with a closing delimiter at pos_. The marker is dropped before the token is cut
  // and the following white space after it, so the token's text is "}}" alone.
  void lex_right_delim() {
    auto [delim, trim] = at_right_delim();
    if (trim) {
      skip(kTrimMarkerLen);
      ignore();
    }
    pos_ += kRightDelim.size();
    Token t = this_item(Item::RightDelim);
    if (trim) {
      skip(left_trim_length());
      ignore();
    }
    inside_ = false;
    emit_item(std::move(t));
  }

  void lex_inside_action() {
    // This check must come before a rune is read, otherwise "}" would be emitted as an ordinary
    // Char.
    auto [delim, trim] = at_right_delim();
    if (delim) {
      if (paren_depth_ == 0) return lex_right_delim();
      return errorf("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEOF) return errorf("unclosed action");
    if (is_space(r)) {
      backup();
      return lex_space();
    }
    switch (r) {
      case '=': return emit(Item::Assign);
      case ':':
        if (next() != '=') return errorf("expected :=");
        return emit(Item::Declare);
      case '|': return emit(Item::Pipe);
      case '"': return lex_quote();
      case '`': return lex_raw_quote();
      case '$': return lex_variable();
      case '\'': return lex_char();
      case '(':
        paren_depth_++;
        return emit(Item::LeftParen);
      case ')':
        paren_depth_--;  // an unbalanced one is the parser's to report
        return emit(Item::RightParen);
    }
    if (r == '.') {
      // A digit after the point makes it a number, as in ".5"; otherwise it starts a field such as
      // ".Name" or is a lone dot.
      if (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c < '0' || c > '9') return lex_field_or_variable(Item::Field);
      }
    }
    if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return lex_number();
    }
    if (is_alnum(r)) {
      backup();
      return lex_identifier();
    }
    if (r < 0x80 && r >= 0x20 && r != 0x7f) return emit(Item::Char);
    errorf("unrecognized character in action: " + FormatRuneU(r));
  }

  void lex_space() {
    int n = 0;
    while (is_space(peek())) {
      next();
      n++;
    }
    auto rest = in_.substr(pos_ - 1);
    if (has_right_trim(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      backup();
      if (n == 1) return;  // the space belongs to " -}}"
    }
    emit(Item::Space);
  }

  void lex_identifier() {
    char32_t r;
    while (is_alnum(r = next())) {
    }
    // The rune that ended the loop is not part of the word, so it is put back before the word is
    // cut.
    backup();
    std::string_view word = in_.substr(start_, pos_ - start_);
    if (!at_terminator()) return errorf("bad character " + FormatRuneU(r == kEOF ? 0xFFFD : r));
    Item k = keyword(word);
    // Relies on the order of the enum: the items for keywords come after Item::Keyword.
    // TokenString depends on this too.
    if (k != Item::Error && k > Item::Keyword) return emit(k);
    if (word == "true" || word == "false") return emit(Item::Bool);
    emit(Item::Identifier);
  }

  void lex_variable() {
    if (at_terminator()) return emit(Item::Variable);
    lex_field_or_variable(Item::Variable);
  }

  // A name is optional: a lone "$" is still a Variable, and a lone "." becomes Dot.
  void lex_field_or_variable(Item typ) {
    if (at_terminator()) return emit(typ == Item::Variable ? Item::Variable : Item::Dot);
    char32_t r;
    while (is_alnum(r = next())) {
    }
    backup();
    if (!at_terminator()) return errorf("bad character " + FormatRuneU(r == kEOF ? 0xFFFD : r));
    emit(typ);
  }

  void lex_char() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        // The escaped rune is skipped, so \' does not end the constant. A backslash before a
        // newline or the end of input falls through to the error. Whether the escape itself is
        // valid is not checked here.
        if (r != kEOF && r != '\n') continue;
      }
      if (r == kEOF || r == '\n') return errorf("unterminated character constant");
      if (r == '\'') break;
    }
    emit(Item::CharConstant);
  }

  void lex_quote() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        if (r != kEOF && r != '\n') continue;
      }
      if (r == kEOF || r == '\n') return errorf("unterminated quoted string");
      if (r == '"') break;
    }
    emit(Item::String);
  }

  // Newlines are allowed and backslashes have no special meaning; the token keeps the line of its
  // opening quote.
  void lex_raw_quote() {
    for (;;) {
      char32_t r = next();
      if (r == kEOF) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    emit(Item::RawString);
  }

  bool scan_number() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    // The size of the digit set tells the base: 11 characters for decimal, 23 for hexadecimal. A
    // decimal exponent starts with e, but in hexadecimal e is a digit, so p is used there.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      accept_run("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      accept_run("0123456789_");
    }
    accept("i");
    // A letter or digit right after the number makes it invalid. It is consumed so that the error
    // shows it, as in "3k".
    if (is_alnum(peek())) {
      next();
      return false;
    }
    return true;
  }

  void lex_number() {
    if (!scan_number()) return errorf("bad number syntax: " + QuoteGo(in_.substr(start_, pos_ - start_)));
    char32_t sign = peek();
    if (sign == '+' || sign == '-') {
      // A second signed number is accepted only as an imaginary part: "1+2i" is one Complex token,
      // while "1+2" is an error.
      if (!scan_number() || in_[pos_ - 1] != 'i')
        return errorf("bad number syntax: " + QuoteGo(in_.substr(start_, pos_ - start_)));
      return emit(Item::Complex);
    }
    emit(Item::Number);
  }
};

}  // namespace

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

// Text for error messages. Tokens longer than 10 runes are cut, with the dots placed after the
// quoted part.
std::string TokenString(const Token& t) {
  if (t.typ == Item::EOF_) return "EOF";
  if (t.typ == Item::Error) return t.msg;
  if (t.typ > Item::Keyword) return "<" + std::string(t.val) + ">";
  if (RuneCount(t.val) > 10) return QuoteGo(TruncateRunes(t.val, 10)) + "...";
  return QuoteGo(t.val);
}

}  // namespace kelvra::tmpl::parse
