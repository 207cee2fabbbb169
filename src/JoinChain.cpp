#include "JoinChain.h"

#include <utility>

namespace {

// Whether `t` may hold repeated rows: not where some column's values only
// grow, as an ascending id does, since then every row differs from every
// other in it. One pass over one column, where dropping repeated rows would
// hash every value of every row.
bool MayHoldRepeatedRows(const Tabla& t) {
  for (const Oszlop& column : t.oszlopok) {
    if (column.Rows() == t.Rows() && column.Increasing()) return false;
  }
  return true;
}

RowView ForJoin(const Tabla& t) {
  RowView v(t);
  if (MayHoldRepeatedRows(t)) v.MarkForRemoval();
  return v;
}

}  // namespace

RowView JoinChain(std::vector<Tabla>& tables) {
  if (tables.empty()) tables.emplace_back("");
  RowView so_far = ForJoin(tables[0]);
  for (size_t i = 1; i < tables.size(); ++i) so_far = JoinViews(ForJoin(tables[i]), so_far);
  if (so_far.RemovesRepeats()) RemoveRepeatedRows(so_far);
  so_far.SortColumnsByName();
  return so_far;
}
