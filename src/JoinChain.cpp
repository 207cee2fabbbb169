#include "JoinChain.h"

#include <unordered_set>
#include <utility>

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

// The names of the columns of `a` that `b` holds too, in a's order.
std::vector<std::string_view> SharedNames(const RowView& a, const RowView& b) {
  std::unordered_set<std::string_view> b_names;
  for (const RowView::ViewColumn& y : b.Columns()) b_names.insert(y.column->Name());
  std::vector<std::string_view> shared;
  for (const RowView::ViewColumn& x : a.Columns()) {
    if (b_names.count(x.column->Name())) shared.push_back(x.column->Name());
  }
  return shared;
}

}  // namespace

RowView JoinChain(std::vector<Tabla>& tables, const std::function<void(const JoinStep&)>& observe) {
  if (tables.empty()) tables.emplace_back("");
  RowView so_far(tables[0]);
  // Only the first table's repeated rows are still in the view; each join's
  // result has none.
  bool so_far_may_repeat = MayHoldRepeatedRows(tables[0]);
  for (size_t i = 1; i < tables.size(); ++i) {
    const RowView a(tables[i]);
    RowView joined =
        JoinViews(a, so_far, {.in_a = MayHoldRepeatedRows(tables[i]), .in_b = so_far_may_repeat});
    if (observe) observe({i, a.Rows(), so_far.Rows(), joined.Rows(), SharedNames(a, so_far)});
    so_far = std::move(joined);
    so_far_may_repeat = false;
  }
  if (so_far_may_repeat) RemoveRepeatedRows(so_far);
  so_far.SortColumnsByName();
  return so_far;
}

}  // namespace tablajoin
