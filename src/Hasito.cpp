/*
 * Allocates all slots at construction, two per member plus two, so probes reach an empty one.
 */
#include "Hasito.h"

#include <stdexcept>

Sorhalmaz::Sorhalmaz(size_t legfeljebb) : legfeljebb_(legfeljebb) {
  if (legfeljebb >= kNincs) throw std::length_error("too many rows");
  meret_ = 2 * legfeljebb + 2;
  rekeszek_.assign(meret_, Rekesz{0, kNincs});
}

void Sorhalmaz::Tele() { throw std::length_error("row set over its capacity"); }
