// Column alignment of tab-separated cells, as Go's text/tabwriter lays them
// out with flags 0 and a space pad character.
//
// A cell is text ended by a tab; the text after a line's last tab is not a
// cell and prints unpadded. Consecutive lines that have a cell in the same
// column form a block, whose width is its widest cell (in runes) plus the
// padding, and never less than minwidth. Lines are held back until their
// block is complete, so call Flush at the end. "\v" ends a cell like a tab,
// "\f" ends a line and closes every block; text between two 0xff bytes is
// taken literally and the 0xff bytes are not counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "opreg/ctx.hpp"

namespace kelvra::cli {

class TabWriter {
 public:
  TabWriter(opreg::WriteFn out, size_t minwidth, size_t padding, char padchar = ' ');
  void Write(std::string_view text);
  // Writes everything held back.
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes
    size_t width = 0;  // runes
    bool htab = false;
  };
  size_t endCell(bool htab);
  void updateWidth();
  size_t format(size_t pos, size_t line0, size_t line1);
  size_t writeLines(size_t pos, size_t line0, size_t line1);
  void reset();

  opreg::WriteFn out_;
  size_t minwidth_, padding_;
  char padchar_;
  std::string buf_;                       // text of the held-back lines
  std::vector<std::vector<Cell>> lines_;  // the last one is in progress
  Cell cell_;                             // the cell in progress
  size_t counted_ = 0;                    // bytes of buf_ counted into cell_.width
  bool escaped_ = false;
  std::vector<size_t> widths_;
  std::string pending_;  // output being assembled
};

}  // namespace kelvra::cli
