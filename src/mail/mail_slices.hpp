// Mail sessions in their accounts' slices.
//
// Dovecot runs each IMAP, POP3 and ManageSieve session, once logged in, as
// the mailbox's account's unix user, but inside dovecot.service: it opens no
// PAM session and cannot place the process itself. The mail role runs the
// node's session mover for it (account/ftp_slices.hpp), kelvra-mail-slices.service,
// beside Dovecot: every second it moves each process of dovecot.service that
// runs as an account's uid alone into her slice. Dovecot's shared processes
// (delivery, indexing) keep root beside a borrowed uid and stay. While the
// mover is down, sessions stay in Dovecot's service, bounded by its
// connection limits.
#pragma once

#include "account/ftp_slices.hpp"

namespace kelvra::mail {

inline constexpr account::sessionDaemon kMailSessions{
    .service = "dovecot.service",
    .session = "mail session",
    .wakeFile = "",
    .rootKept = false,
    .moverUnit = "kelvra-mail-slices.service",
    .moverPath = "/etc/systemd/system/kelvra-mail-slices.service",
    .command = "mail-slices",
    .description = "Kelvra: each IMAP and POP3 session in its account's slice",
    .stays = "IMAP and POP3 sessions",
};

}  // namespace kelvra::mail
