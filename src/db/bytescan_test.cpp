// The scanner's byte scanning against the plain searches it stands for, with
// the bytes sought at every offset of lines that cross the wide steps.
#include "db/bytescan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/export.hpp"

namespace kelvra::db {
namespace {

// Each of `placed` at every offset of lines of a few lengths, against
// indexFold of every word.
template <size_t N>
void expectAsIndexFold(const wordSet& set, const std::string (&words)[N], std::initializer_list<std::string> placed) {
  for (const std::string& p : placed)
    for (size_t len : {size_t{0}, size_t{15}, size_t{31}, size_t{33}, size_t{64}, size_t{70}, size_t{100}, size_t{131}})
      for (size_t at = 0; at <= len; at++) {
        std::string line(len, 'x');
        line.insert(at, p);
        uint32_t want = 0;
        for (size_t i = 0; i < N; i++)
          if (indexFold(line, words[i]) >= 0) want |= 1u << i;
        EXPECT_EQ(set.In(line), want) << p << " at " << at << " of " << line.size();
      }
}

TEST(ByteScan, WordSetFindsWhatIndexFoldFinds) {
  const wordSet set{"CREATE", "DEFINER", "_uca1400_", "sql_mode", "CHARSET", "CHARACTER", "@@x"};
  const std::string words[] = {"CREATE", "DEFINER", "_uca1400_", "sql_mode", "CHARSET", "CHARACTER", "@@x"};
  // What is placed: each word in other letter cases, and near misses whose
  // bytes fold alike only by their 0x20 bit ("`@x", DEL for '_', '{' for '[').
  expectAsIndexFold(set, words,
                    {"create", "DeFiNeR", "_UCA1400_", "SQL_MODE", "charset", "Character", "@@X", "\x7f" "uca1400_",
                     "`@x", "cREAT", "charac", "sql_mod", "definer" "\n", "[create"});
}

// More prefixes than the wide steps have bits for: two share one, and bytes
// made of the halves of both stand beside the words.
TEST(ByteScan, WordSetSharesPrefixBits) {
  const wordSet set{"CREATE", "OUTFILE", "DUMPFILE", "DEFINER", "COLLAT", "CHARSET", "CHARACTER", "NAMES",
                    "_uca1400_", "sql_mode"};
  const std::string words[] = {"CREATE", "OUTFILE", "DUMPFILE", "DEFINER", "COLLAT", "CHARSET", "CHARACTER", "NAMES",
                               "_uca1400_", "sql_mode"};
  expectAsIndexFold(set, words,
                    {"Create", "outFILE", "dumpfile", "DEFINER", "collat", "CharSet", "character", "names", "_UCA1400_",
                     "SQL_MODE", "crea", "sqea", "cql_", "sreate", "CQL_MODE", "srl_mode", "coLLa", "consectetur",
                     "incididunt", "na\xe1mes", "\xc3\xa9" "CREATE"});
}

TEST(ByteScan, FirstOfStopsAtTheFirstOfItsBytes) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{40}})
    for (size_t at = 0; at <= len; at++)
      for (char c : {'\'', '\n', '\\'}) {
        std::string s(len, 'a');
        if (at < len) s[at] = c;
        if (at + 3 < len) s[at + 3] = '\'';  // a later one does not count
        EXPECT_EQ(firstOf(s, '\'', '\n', '\\'), at) << len << " " << at;
        EXPECT_EQ(firstOf(s, 'z', 'z', 'z'), len);
      }
}

}  // namespace
}  // namespace kelvra::db
