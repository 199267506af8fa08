/*
 * Converts between level keywords and Level values; only exact "t" and "esa" select their levels,
 * any other text gives kBes.
 */
#include "internal/pades/pades.h"

namespace orvane::pades {

Level ParseLevel(std::string_view keyword) {
  if (keyword == "t") return Level::kT;
  if (keyword == "esa") return Level::kEsa;
  return Level::kBes;
}

std::string_view LevelKeyword(Level level) {
  switch (level) {
    case Level::kT:
      return "t";
    case Level::kEsa:
      return "esa";
    case Level::kBes:
      // kBes leaves the switch for the final return, which also answers any value outside the
      // enumerators.
      break;
  }
  return "bes";
}

}  // namespace orvane::pades
