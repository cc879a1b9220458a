/*
 * Links a thread's live watches into a stack through outer_, so they must be destroyed in reverse
 * order of their making; a refusal goes to the top one.
 */
#include "homedoor/watch.hpp"

#include "homedoor/door.hpp"

namespace kelvra::homedoor {

namespace {
thread_local RefusalWatch* innermost = nullptr;
}  // namespace

RefusalWatch::RefusalWatch() : outer_(innermost) { innermost = this; }

RefusalWatch::~RefusalWatch() { innermost = outer_; }

void NoteRefusal(const base::Error& err) {
  if (innermost && err && base::Is(err, ErrRefused())) innermost->heard_.push_back(err.Message());
}

}  // namespace kelvra::homedoor
