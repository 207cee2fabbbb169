#include "Hasito.h"

#include <bit>
#include <stdexcept>

Sorhalmaz::Sorhalmaz(size_t legfeljebb) : legfeljebb_(legfeljebb) {
  if (legfeljebb >= kNincs) throw std::length_error("too many rows");
  size_t meret = std::bit_ceil(2 * legfeljebb + 2);
  rekeszek_.assign(meret, Rekesz{0, kNincs});
  maszk_ = meret - 1;
}

void Sorhalmaz::Tele() { throw std::length_error("row set over its capacity"); }
