// The statement that hands an object to its owning login: made from the
// server's own text of it, nothing but the definer changed, and nothing
// made from a text whose code names a definer past its head (a string or a
// comment that says the word names none).
#include "db/definers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvra::db {
namespace {

TEST(Redefined, OnlyTheDefinerOfTheServersOwnTextChanges) {
  // The new clause quotes user and host apart, each in backticks, even where the text it replaces
  // was written with double quotes under ANSI_QUOTES.
  const dbLogin owner{"alice_shop", "localhost"};
  // The name is passed without a host because redefined takes the loader to be at localhost: the
  // same name at % counts as another login, and its object is refused.
  const std::string loader = "kelvra_rst_0a1b2c";
  // The trailing space belongs to the clause, so "CREATE " + def + "TRIGGER" reads with single
  // spaces as the server writes it. Cases with another login, another host or double quotes spell
  // out their own clause.
  const std::string def = "DEFINER=`kelvra_rst_0a1b2c`@`localhost` ";
  const struct {
    const char* what;
    std::string text;
    // Nullopt means no statement may be made at all. Where one is wanted, the IF NOT EXISTS clause
    // is matched in any letter case and across any white space: "trigger if  not\nexists t_bi"
    // becomes "trigger t_bi", while a procedure whose backquoted name is `if not exists` keeps it.
    std::optional<std::string> want;
  } cases[] = {
      {"a trigger", "CREATE " + def + "TRIGGER `t_ai` AFTER INSERT ON `t` FOR EACH ROW INSERT INTO log VALUES (NEW.id)",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` TRIGGER `t_ai` AFTER INSERT ON `t` FOR EACH ROW INSERT INTO "
       "log VALUES (NEW.id)"},
      {"a view with its algorithm and security",
       "CREATE ALGORITHM=UNDEFINED " + def + "SQL SECURITY DEFINER VIEW `v` AS select `t`.`id` AS `id` from `t`",
       "CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER=`alice_shop`@`localhost` SQL SECURITY DEFINER VIEW `v` AS select "
       "`t`.`id` AS `id` from `t`"},
      {"a procedure whose body says SQL SECURITY DEFINER and names a definers table",
       "CREATE " + def + "PROCEDURE `p`()\n    SQL SECURITY DEFINER\nBEGIN\n  SELECT * FROM definers;\nEND",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `p`()\n    SQL SECURITY DEFINER\nBEGIN\n  SELECT "
       "* FROM definers;\nEND"},
      {"an aggregate function", "CREATE " + def + "AGGREGATE FUNCTION `f`() RETURNS int RETURN 1",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` AGGREGATE FUNCTION `f`() RETURNS int RETURN 1"},
      {"a trigger made IF NOT EXISTS, which OR REPLACE cannot stand beside",
       "CREATE " + def + "trigger if  not\nexists t_bi BEFORE INSERT ON t FOR EACH ROW SET @a=1",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` trigger t_bi BEFORE INSERT ON t FOR EACH ROW SET @a=1"},
      {"a procedure named like the clause", "CREATE " + def + "PROCEDURE `if not exists`() SELECT 1",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `if not exists`() SELECT 1"},
      {"another login's object", "CREATE DEFINER=`root`@`localhost` TRIGGER `t` BEFORE INSERT ON t FOR EACH ROW SET @a=1",
       std::nullopt},
      {"the loader at another host", "CREATE DEFINER=`kelvra_rst_0a1b2c`@`%` TRIGGER `t` BEFORE INSERT ON t FOR EACH ROW SET @a=1",
       std::nullopt},
      {"a body that names a definer",
       "CREATE " + def + "PROCEDURE `p`()\nBEGIN\n  CREATE DEFINER=`root`@`localhost` VIEW w AS SELECT 1;\nEND",
       std::nullopt},
      {"the word in a string", "CREATE " + def + "PROCEDURE `p`() SELECT 'the definer of this row'",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `p`() SELECT 'the definer of this row'"},
      {"a clause in a string", "CREATE " + def + "PROCEDURE `p`() SELECT 'x; CREATE definer = root@localhost EVENT e'",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `p`() SELECT 'x; CREATE definer = "
       "root@localhost EVENT e'"},
      {"the word in comments and a quoted name",
       "CREATE " + def + "PROCEDURE `p`()\n-- its definer\n# the definer\nSELECT /* definer */ 1 AS `definer`",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `p`()\n-- its definer\n# the definer\nSELECT /* "
       "definer */ 1 AS `definer`"},
      {"SQL SECURITY spelled across a comment", "CREATE " + def + "PROCEDURE `p`() SQL/**/SECURITY DEFINER SELECT 1",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE `p`() SQL/**/SECURITY DEFINER SELECT 1"},
      {"a definer in a versioned comment", "CREATE " + def + "PROCEDURE `p`() /*!50000 DEFINER=`root`@`%` */ SELECT 1",
       std::nullopt},
      {"a definer in MariaDB's versioned comment",
       "CREATE " + def + "PROCEDURE `p`() /*M!100100 CREATE DEFINER=`root`@`%` VIEW w AS SELECT 1 */", std::nullopt},
      {"a string that ends early without backslash escapes",
       "CREATE " + def + "PROCEDURE `p`() SELECT '\\' ; CREATE DEFINER=root@localhost VIEW w AS SELECT '1'",
       std::nullopt},
      {"a definer after a line comment ends", "CREATE " + def + "PROCEDURE `p`() SELECT 1 -- x\n, definer FROM t",
       std::nullopt},
      {"a procedure made under ANSI_QUOTES",
       "CREATE DEFINER=\"kelvra_rst_0a1b2c\"@\"localhost\" PROCEDURE \"p\"()\nSELECT 'the definer of this row' AS \"x\"",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PROCEDURE \"p\"()\nSELECT 'the definer of this row' AS "
       "\"x\""},
      {"another login's under ANSI_QUOTES",
       "CREATE DEFINER=\"root\"@\"localhost\" PROCEDURE \"p\"() SELECT 1", std::nullopt},
      {"a package made under ORACLE",
       "CREATE DEFINER=\"kelvra_rst_0a1b2c\"@\"localhost\" PACKAGE \"shop\" AS\n  FUNCTION price(n INT) RETURN INT;\nEND",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PACKAGE \"shop\" AS\n  FUNCTION price(n INT) RETURN INT;\nEND"},
      {"its body, whose string says definer",
       "CREATE DEFINER=\"kelvra_rst_0a1b2c\"@\"localhost\" PACKAGE BODY \"shop\" AS\n  FUNCTION price(n INT) RETURN INT "
       "AS BEGIN RETURN n; END;\n  PROCEDURE said AS BEGIN SELECT 'the definer'; END;\nEND",
       "CREATE OR REPLACE DEFINER=`alice_shop`@`localhost` PACKAGE BODY \"shop\" AS\n  FUNCTION price(n INT) RETURN INT "
       "AS BEGIN RETURN n; END;\n  PROCEDURE said AS BEGIN SELECT 'the definer'; END;\nEND"},
      {"another login's package body", "CREATE DEFINER=\"root\"@\"localhost\" PACKAGE BODY \"shop\" AS\nEND",
       std::nullopt},
      {"no statement of the server's form", "CREATE TRIGGER `t` BEFORE INSERT ON t FOR EACH ROW SET @a=1",
       std::nullopt},
      {"two statements", "SELECT 1; CREATE " + def + "TRIGGER `t` BEFORE INSERT ON t FOR EACH ROW SET @a=1",
       std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and c.what tells
  // which one failed, since all share this line.
  for (const auto& c : cases) EXPECT_EQ(redefined(c.text, loader, owner, true), c.want) << c.what;
  // With orReplace false the head stays a bare CREATE. The owner here needs escaping: the backtick
  // in alice_x`y is doubled to `alice_x``y`, without which it would end the quoted name early, and
  // the host % is quoted like any other.
  EXPECT_EQ(redefined("CREATE " + def + "EVENT `e` ON SCHEDULE EVERY 1 DAY DO DELETE FROM t", loader,
                      {"alice_x`y", "%"}, false),
            "CREATE DEFINER=`alice_x``y`@`%` EVENT `e` ON SCHEDULE EVERY 1 DAY DO DELETE FROM t");
}

}  // namespace
}  // namespace kelvra::db
