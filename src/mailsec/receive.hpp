// `kelvctl report-receive --domain DOMAIN`: the mail server's report
// transport runs it as the unprivileged report user, once per delivered
// report mail, with the message on standard input. It stores the message
// unchanged in the domain's spool folder and reads nothing of it; the
// collection files it later.
//
// Every failure exits 75 (EX_TEMPFAIL), so the mail server defers the
// message and delivers it again. The message is written under a dot name,
// flushed, and renamed into place, and the folder is flushed after the
// rename: exit 0 tells the mail server the report is safe on disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::mailsec {

inline constexpr int kReceiveTempFail = 75;

struct ReceiveDispatch {
  bool handled = false;
  int status = 0;
};

// Takes the program's arguments (after its name) when the first is
// "report-receive"; reads the message from `input_fd` and writes any failure
// to standard error.
ReceiveDispatch DispatchReportReceive(const std::vector<std::string>& args, int input_fd);

// Spools one message for `domain` (trimmed, lower-cased, checked).
base::Error ReceiveReport(std::string_view domain, int input_fd);

}  // namespace kelvra::mailsec
