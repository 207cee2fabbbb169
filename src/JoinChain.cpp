#include "JoinChain.h"

#include "HashJoin.h"
#include "RepeatedRows.h"

namespace tablajoin {
namespace {

// Whether `t` may hold repeated rows: not where some column's values only
// grow, as an ascending id does, since then every row differs from every
// other in it. One pass over one column, where removing repeated rows would
// hash every value of every row.
bool MayHoldRepeatedRows(const Tabla& t) {
  for (const Oszlop& column : t.oszlopok) {
    if (column.Rows() == t.Rows() && column.Increasing()) return false;
  }
  return true;
}

}  // namespace

RowView JoinChain(std::vector<Tabla>& tables) {
  if (tables.empty()) tables.emplace_back("");
  RowView so_far(tables[0]);
  // Only the first table's repeated rows are still in the view; each join's
  // result has none.
  bool so_far_may_repeat = MayHoldRepeatedRows(tables[0]);
  for (size_t i = 1; i < tables.size(); ++i) {
    so_far = JoinViews(RowView(tables[i]), so_far,
                       {.in_a = MayHoldRepeatedRows(tables[i]), .in_b = so_far_may_repeat});
    so_far_may_repeat = false;
  }
  if (so_far_may_repeat) RemoveRepeatedRows(so_far);
  so_far.SortColumnsByName();
  return so_far;
}

}  // namespace tablajoin
