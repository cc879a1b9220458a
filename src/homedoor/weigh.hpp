// What a tree below a door really takes on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "homedoor/door.hpp"

namespace kelvra::homedoor {

struct Weight {
  int64_t bytes = 0;    // allocated blocks of 512 bytes, times 512
  int64_t entries = 0;  // the entries counted, the root included
  bool partial = false; // a directory could not be read and was left out
};

// Weighs the tree at rel below the door by the blocks its entries hold
// (a sparse file counts what it holds, not its apparent size): no link is
// followed (a link counts its own blocks), no other file system entered,
// a file of several names counted once. A directory that cannot be opened
// or read makes the weight partial; a missing rel weighs nothing.
base::Result<Weight> Weigh(const Door& door, std::string_view rel);

// A size as du -h shows it: "0", "512", "4.0K", "6.7M", "12G" (powers of
// 1024, rounded up, one decimal below 10).
std::string DuText(int64_t bytes);

}  // namespace kelvra::homedoor
