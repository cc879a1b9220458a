// Hearing about the door's refusals where a caller sees only "not there".
//
// Detection readers (a recipe's "is the application installed here?") say
// found or not found; a file the door refused (a link, a FIFO, a file of
// another owner, one over its cap) must not read as "no installation",
// or a scan would silently drop, or prune, the account's site. A
// RefusalWatch collects, on its own thread and while it lives, the
// refusals of the door's reads by name (ReadIn); watches nest, the
// innermost hears.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::homedoor {

class RefusalWatch {
 public:
  RefusalWatch();
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  // The messages of the refusals heard, in order.
  const std::vector<std::string>& refusals() const { return heard_; }

 private:
  RefusalWatch* outer_;
  std::vector<std::string> heard_;
  friend void NoteRefusal(const base::Error& err);
};

// Tells the thread's innermost watch of err when it is a refusal of the
// door (ErrRefused); nothing without a watch.
void NoteRefusal(const base::Error& err);

}  // namespace kelvra::homedoor
