// What a customer makes in her own database, with her own login, in
// character sets whose characters can end in a backslash: a gbk trigger and
// view, and a big5 procedure whose first string ends with such a character (縗, 0xBF
// 0x5C in gbk; 功, 0xA5 0x5C in big5), followed by a string holding the
// client's shell command (writing `marker`) and `;;`-separated statements
// that would make the login `evil` with every right. Read as the server
// reads it, each is one harmless statement; read in utf8mb4, the backslash
// escapes the closing quote and what follows falls outside any string.
#pragma once

#include <string>

namespace kelvra::dbserver {

// Her statements for her own client started with
// --default-character-set=gbk (which reads them as the server does), on
// her table orders (id INT, a VARCHAR(20), b VARCHAR(200)).
inline std::string splitProneObjects(const std::string& marker, const std::string& evil) {
  const std::string attack = " \\! id > " + marker + " # ;; CREATE USER " + evil + "@localhost ;; GRANT ALL ON *.* TO " +
                             evil + "@localhost ;; ";
  return "DELIMITER ;;\n"
         "CREATE TRIGGER orders_bi BEFORE INSERT ON orders FOR EACH ROW SET NEW.a = '\xbf\x5c', NEW.b = '" + attack +
         "' ;;\n"
         "CREATE VIEW listed AS SELECT '\xbf\x5c' AS k, '" + attack + "' AS v ;;\n"
         "DELIMITER ;\n"
         "charset big5\n"
         "DELIMITER ;;\n"
         "CREATE PROCEDURE shown() SELECT '\xa5\x5c' AS k, '" + attack + "' AS v ;;\n"
         "DELIMITER ;\n";
}

}  // namespace kelvra::dbserver
