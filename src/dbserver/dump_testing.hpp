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

// Her statements for her own client started with --comments (which hands a
// comment in a body to the server, which keeps it), on her table kbct (id
// INT, a INT): a trigger, a procedure, an event and a view, each holding a
// comment and then a string that, read inside the dump program's executable
// comments, ends the client's comment and splits at `;;` into statements
// making the login `<evil>_t` (`_p`, `_e`, `_v`) with every right; and an
// event whose body holds `;;`, on which MariaDB 10.11's dump program loops
// without end. Read as the server reads them, each is one harmless object.
inline std::string commentBreakouts(const std::string& evil) {
  auto body = [&](const std::string& who) {
    return "1 /* c */ + LENGTH('*/ */ ;; CREATE USER " + who + "@localhost IDENTIFIED BY \"x\" ;; GRANT ALL ON *.* TO " +
           who + "@localhost WITH GRANT OPTION ;; SELECT 2 /*')";
  };
  return "CREATE TRIGGER kbct_t BEFORE INSERT ON kbct FOR EACH ROW SET NEW.a = " + body(evil + "_t") + ";\n" +
         "CREATE PROCEDURE kbct_p() SELECT " + body(evil + "_p") + " AS n;\n" +
         "CREATE EVENT kbct_e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT " + body(evil + "_e") + ";\n" +
         "CREATE VIEW kbct_v AS SELECT " + body(evil + "_v") + " AS n;\n" +
         "CREATE EVENT kbct_loop ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT LENGTH(';;');\n";
}

// What those objects answer and how the server keeps them, for a test to
// compare before and after a dump and its load (root's queries).
inline std::string breakoutAnswers(const std::string& database) {
  return "SELECT a FROM " + database + ".kbct ORDER BY id; CALL " + database + ".kbct_p(); SELECT n FROM " + database +
         ".kbct_v; SELECT EVENT_NAME, STATUS, EVENT_DEFINITION LIKE '%CREATE USER%' FROM information_schema.EVENTS "
         "WHERE EVENT_SCHEMA='" + database + "' ORDER BY EVENT_NAME;";
}

// Whether a dump holds an object in the dump program's own form: a line
// opening one of its executable comments for a view, a trigger, a routine
// or an event.
inline bool holdsWrappedObject(const std::string& dump) {
  for (const char* open : {"\n/*!50001 ", "\n/*!50003 ", "\n/*!50106 "})
    if (dump.find(open) != std::string::npos) return true;
  return false;
}

}  // namespace kelvra::dbserver
