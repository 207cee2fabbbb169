/*
 * Builds views as lists of row numbers and leaves the values in place until Materialize copies
 * them out. A join starts in Beside, which sets up columns and sources but no rows; Paired and
 * Crossed then set rows_ and append one list per source, a's before b's, matching the source
 * numbers Beside gave the columns. A whole table's view keeps an empty list in its source's place,
 * so whole_table_ is tested before a list is read. The hash passes run column by column over
 * cursors, and SplitByHash sorts row numbers into parts by those hashes.
 */
#include "RowView.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "Hash.h"
#include "ViewPasses.h"

namespace tablajoin {

// The empty list passed on still counts as a source, which the shift in Beside relies on; it
// leaves rows_ at 0, so the body sets the real count.
RowView::RowView(const Tabla& t) : RowView(t, {}) {
  rows_ = t.Rows();
  CheckRowCount(rows_);
  whole_table_ = true;
}

RowView::RowView(const Tabla& t, LargeVector<uint32_t> rows) : rows_(rows.size()) {
  row_numbers_.push_back(std::move(rows));
  source_rows_.push_back(t.Rows());
  for (const Oszlop& column : t.oszlopok) columns_.push_back(ViewColumn{&column, 0});
}

RowView RowView::Beside(const RowView& a, const RowView& b) {
  std::unordered_set<std::string_view> a_names;
  for (const ViewColumn& column : a.columns_) a_names.insert(column.column->Name());
  RowView r;
  // b's lists will follow a's, so its source numbers move up by a's count: with two sources in a,
  // b's source 0 becomes 2. A column of b left out for its name does not remove its source, which
  // keeps this numbering valid.
  const auto shift = static_cast<uint32_t>(a.row_numbers_.size());
  r.columns_ = a.columns_;
  for (const ViewColumn& column : b.columns_) {
    if (!a_names.count(column.column->Name())) {
      r.columns_.push_back({column.column, column.source + shift});
    }
  }
  r.source_rows_ = a.source_rows_;
  r.source_rows_.insert(r.source_rows_.end(), b.source_rows_.begin(), b.source_rows_.end());
  return r;
}

void RowView::AddSources(const RowView& side, LargeVector<uint32_t> rows) {
  // Row i of a whole table is source row i, so the picked rows already are source row numbers and
  // the list moves in without a pass.
  if (side.whole_table_) {
    row_numbers_.push_back(std::move(rows));
    return;
  }
  side.AddRowNumbersTo(*this, rows);
}

// Looks each picked row up in this view's lists: with rows {5, 2}, s[5] = 40 and s[2] = 7, the new
// list is {40, 7}. The view `to` must be a different one, since appending to the vector being
// walked could move it.
void RowView::AddRowNumbersTo(RowView& to, const LargeVector<uint32_t>& rows) const {
  for (const auto& s : row_numbers_) {
    LargeVector<uint32_t>& out = to.row_numbers_.emplace_back(rows.size());
    ParallelFor(rows.size(), [&](size_t begin, size_t end) {
      if (whole_table_) {
        std::copy(rows.data() + begin, rows.data() + end, out.data() + begin);
        return;
      }
      for (size_t k = begin; k < end; ++k) out[k] = s[rows[k]];
    });
  }
}

RowView RowView::Paired(const RowView& a, const RowView& b, PairList pairs) {
  RowView r = Beside(a, b);
  // Read the size before pairs.x is moved away below.
  r.rows_ = pairs.size();
  r.AddSources(a, std::move(pairs.x));
  r.AddSources(b, std::move(pairs.y));
  return r;
}

RowView RowView::Crossed(const RowView& a, const RowView& b) {
  const size_t na = a.rows_, nb = b.rows_;
  // Dividing keeps the test itself from overflowing. Were the limit 100 and na 10, 99 / 10 = 9
  // would let nb = 9 through and refuse nb = 10.
  if (na != 0 && nb > (kRowLimit - 1) / na) CheckRowCount(kRowLimit);
  RowView r = Beside(a, b);
  r.rows_ = na * nb;
  // Row x * nb + y is a's row x beside b's row y; each range of a's rows
  // fills its own stretch.
  for (const auto& s : a.row_numbers_) {
    auto& out = r.row_numbers_.emplace_back(r.rows_);
    ParallelFor(
        na,
        [&](size_t begin, size_t end) {
          for (size_t x = begin; x < end; ++x) {
            std::fill_n(out.data() + x * nb, nb, a.whole_table_ ? static_cast<uint32_t>(x) : s[x]);
          }
        },
        nb);
  }
  // b's rows repeat whole for each row of a: with na = 2 and nb = 3 whole tables, a's list is 0 0
  // 0 1 1 1 and b's is 0 1 2 0 1 2.
  for (const auto& s : b.row_numbers_) {
    auto& out = r.row_numbers_.emplace_back(r.rows_);
    ParallelFor(
        na,
        [&](size_t begin, size_t end) {
          for (size_t x = begin; x < end; ++x) {
            uint32_t* stretch = out.data() + x * nb;
            if (b.whole_table_) {
              std::iota(stretch, stretch + nb, uint32_t{0});
            } else {
              std::copy(s.begin(), s.end(), stretch);
            }
          }
        },
        nb);
  }
  return r;
}

// Only the column entries move; each carries its source number, so the row-number lists stay as
// they are.
void RowView::SortColumnsByName() {
  std::stable_sort(columns_.begin(), columns_.end(), [](const ViewColumn& x, const ViewColumn& y) {
    return x.column->Name() < y.column->Name();
  });
}

RowView RowView::Subset(const LargeVector<uint32_t>& rows) const {
  RowView r;
  r.columns_ = columns_;
  r.source_rows_ = source_rows_;
  r.rows_ = rows.size();
  AddRowNumbersTo(r, rows);
  return r;
}

Tabla Materialize(const RowView& v, std::string name) {
  Tabla t(std::move(name));
  const size_t n = v.Rows();
  for (size_t j = 0; j < v.Columns().size(); ++j) {
    const Oszlop& source = *v.Columns()[j].column;
    Oszlop& copy = t.oszlopok.emplace_back(source.Name(), source.TypeWord());
    // The source's mean value length is a close guess; growth covers the rest.
    copy.reserve(n, source.Rows() ? source.ValueBytes() / source.Rows() * n : 0);
    const RowView::ColumnCursor cursor = v.Cursor(j);
    // Runs over the view's rows, not the column's, so a shorter source column is filled up with
    // empty values.
    for (size_t r = 0; r < n; ++r) copy.push_back(cursor[r]);
  }
  return t;
}

// Each column's hash is seeded with the one before it, so the order of the cursors matters, and
// hashes compare only between rows read through the same column order.
void HashRowsInto(const Cursors& k, size_t begin, size_t end, uint64_t* h) {
  std::fill(h + begin, h + end, 0);
  for (const RowView::ColumnCursor& cursor : k) {
    for (size_t r = begin; r < end; ++r) {
      PrefetchAhead(cursor, r, end);
      h[r] = HashBytes(cursor[r], h[r]);
    }
  }
}

// Does not clear h: what it holds on entry is the seed, so the caller must set it first.
void HashRowsWithinInto(const Cursors& k, size_t begin, size_t end, uint64_t* h) {
  for (const RowView::ColumnCursor& cursor : k) {
    for (size_t r = begin; r < end; ++r) {
      PrefetchAhead(cursor, r, end);
      h[r] = cursor.ValueHash(r, h[r]);
    }
  }
}

LargeVector<uint64_t> HashRows(const Cursors& k, size_t n) {
  LargeVector<uint64_t> h(n);
  ParallelFor(n, [&](size_t begin, size_t end) { HashRowsInto(k, begin, end, h.data()); });
  return h;
}

// With one part no hash is read: n = 3 gives rows 0, 1, 2 and start {0, 3}. Otherwise the scatter
// writes by position, which is why rows gets its full size beforehand.
HashParts SplitByHash(const LargeVector<uint64_t>& h) {
  HashParts parts;
  const size_t n = h.size();
  parts.count = PartCount(n);
  parts.rows.resize(n);
  if (parts.count == 1) {
    std::iota(parts.rows.begin(), parts.rows.end(), 0u);
    parts.start = {0, n};
    return parts;
  }
  parts.start = StableScatter(
      n, parts.count, [&](size_t i) { return parts.PartOf(h[i]); },
      [&](size_t i, size_t at) { parts.rows[at] = static_cast<uint32_t>(i); });
  return parts;
}

}  // namespace tablajoin
