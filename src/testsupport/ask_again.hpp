// Asking again for what a reload changes only once a daemon's new workers
// have taken over: `systemctl reload nginx` returns as soon as the master has
// the signal, and until the old workers are gone they keep answering as
// before.
#pragma once

#include <chrono>
#include <thread>

namespace kelvra::testing {

// The first answer of `ask` that `done` holds of, asked every tenth of a
// second for five seconds, else the last answer.
template <class Ask, class Done>
auto AskAgain(const Ask& ask, const Done& done) {
  auto answer = ask();
  for (int i = 1; i < 50 && !done(answer); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = ask();
  }
  return answer;
}

}  // namespace kelvra::testing
