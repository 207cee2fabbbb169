// RowView: a table whose values stay in the tables it was joined from.
//
// Each column of a view points at a column of one source table; each row of
// the view holds one row number per source table. Joining views therefore
// moves 4-byte row numbers, never strings, and a chain of joins copies each
// value once, when the result is written or made into a Tabla. The source
// tables must outlive every view over them and must not change meanwhile.
// Making a view costs one row number per row and source, none for a view of
// a whole table; reading a value costs one or two cache misses, the reason
// the passes prefetch.
#ifndef TABLAJOIN_ROW_VIEW_H_
#define TABLAJOIN_ROW_VIEW_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "Hash.h"
#include "LargeMemory.h"
#include "Tabla.h"

namespace tablajoin {

// The rows that join, in order: row x[i] of A beside row y[i] of B, the
// Pair{x[i], y[i]}. In two lists, so that a side that is a whole table takes
// its list as its row numbers, with no pass over the pairs.
struct PairList {
  LargeVector<uint32_t> x, y;
  size_t size() const { return x.size(); }
  Pair operator[](size_t i) const { return Pair{x[i], y[i]}; }
  // Room for `total` pairs, their values unset.
  void Resize(size_t total) {
    x.resize(total);
    y.resize(total);
  }
  // Row `x_row` with each of the `count` rows from `y_rows` on, placed from
  // pair `at` on.
  void Put(size_t at, uint32_t x_row, const uint32_t* y_rows, size_t count) {
    std::fill(x.data() + at, x.data() + at + count, x_row);
    std::copy(y_rows, y_rows + count, y.data() + at);
  }
};

class RowView {
 public:
  // Every row and column of `t`, in order; rows counted on its first column.
  // Throws std::length_error at kRowLimit rows.
  explicit RowView(const Tabla& t);
  // The rows `rows` of `t`, in that order; each below t.Rows().
  RowView(const Tabla& t, LargeVector<uint32_t> rows);

  // The join of `a` and `b` once the rows that join are known: row i is row
  // pairs.x[i] of a beside row pairs.y[i] of b. Its columns are a's, then
  // b's whose names a lacks.
  static RowView Paired(const RowView& a, const RowView& b, PairList pairs);
  // Every row of `a` with every row of `b`, a's row changing slowest; its
  // columns as in Paired. Throws std::length_error at kRowLimit rows.
  static RowView Crossed(const RowView& a, const RowView& b);

  struct ViewColumn {
    const Oszlop* column;  // name, type word and values
    uint32_t source;       // the row-number list that picks its values
  };

  size_t Rows() const { return rows_; }
  const std::vector<ViewColumn>& Columns() const { return columns_; }
  // The row of source `source` that each row of the view takes its values
  // from; empty for a whole table's view, whose rows are its table's own.
  const LargeVector<uint32_t>& RowNumbers(uint32_t source) const { return row_numbers_[source]; }
  // The rows of source `source` itself: every row number above is below it.
  size_t SourceRows(uint32_t source) const { return source_rows_[source]; }
  // Whether the view is every row of one table, in order. Its rows are then
  // its table's and need no list of row numbers: a list of 0, 1, 2, ...
  // would be four bytes a row of fresh memory, written once and read by
  // every pass over the table (40 MB for a table of 10,000,000 rows).
  bool WholeTable() const { return whole_table_; }

  // Reads one column of the view, row by row, with raw pointers: the hot
  // loops hold one per column instead of walking vectors for every value.
  class ColumnCursor {
   public:
    // The value in row `row`; empty where the source column is shorter than
    // its table's first column.
    std::string_view operator[](size_t row) const {
      const uint32_t r = SourceRow(row);
      if (r >= column_rows_) return std::string_view();
      return storage_.Value(r);
    }

    // Starts loading row `row`'s value: call with load_value false some rows
    // before the call with load_value true, and that some rows before the
    // read. A value in a slot is one load, started by the earlier call.
    void Prefetch(size_t row, bool load_value) const {
      const uint32_t r = SourceRow(row);
      if (r >= column_rows_) return;
      if (storage_.slots) {
        if (!load_value) __builtin_prefetch(storage_.slots + (size_t{r} << storage_.slot_shift));
      } else if (load_value) {
        __builtin_prefetch(storage_.bytes + storage_.bounds[r + 2]);
      } else {
        __builtin_prefetch(storage_.bounds + r + 2);
      }
    }

    // Starts loading the number of row `row` in its source, which a
    // Prefetch of the row reads: for a row reached at random.
    void PrefetchRowNumber(size_t row) const {
      if (source_row_) __builtin_prefetch(source_row_ + row);
    }

    // Whether rows a and b hold equal values. A value in a slot is
    // compared as the slot's words, which within one column stand for equal
    // values exactly (a row past the column's end, whose value is empty, as
    // all zeros).
    bool ValuesEqual(size_t a, size_t b) const {
      if (!storage_.slots) return SameBytes((*this)[a], (*this)[b]);
      return SlotWords(a) == SlotWords(b);
    }
    // A hash of row `row`'s value chained on `seed`: equal where ValuesEqual
    // holds, cheaper than one of the bytes for a value in a slot, and not
    // comparable with the same value's hash in another column.
    uint64_t ValueHash(size_t row, uint64_t seed) const {
      if (!storage_.slots) return HashBytes((*this)[row], seed);
      const auto [first, second] = SlotWords(row);
      return HashWords(first, second, seed);
    }

    // This column read in another row order: row i is source row
    // source_row[i], or row i itself where source_row is null.
    ColumnCursor Reordered(const uint32_t* source_row) const {
      ColumnCursor cursor = *this;
      cursor.source_row_ = source_row;
      return cursor;
    }

   private:
    friend class RowView;
    // A branch that goes the same way for every row of a pass.
    uint32_t SourceRow(size_t row) const {
      return source_row_ ? source_row_[row] : static_cast<uint32_t>(row);
    }
    std::pair<uint64_t, uint64_t> SlotWords(size_t row) const {
      const uint32_t r = SourceRow(row);
      if (r >= column_rows_) return {0, 0};
      return storage_.SlotWords(r);
    }

    const uint32_t* source_row_;  // null: row i is source row i
    Oszlop::Storage storage_;
    size_t column_rows_;
  };
  ColumnCursor Cursor(size_t j) const {
    ColumnCursor cursor;
    cursor.source_row_ = whole_table_ ? nullptr : row_numbers_[columns_[j].source].data();
    cursor.storage_ = columns_[j].column->storage();
    cursor.column_rows_ = columns_[j].column->Rows();
    return cursor;
  }

  // Stable sort of the columns by name.
  void SortColumnsByName();

  // The view's rows `rows`, ascending, each below Rows().
  RowView Subset(const LargeVector<uint32_t>& rows) const;

 private:
  RowView() = default;
  // The columns of a join of `a` and `b`, with no rows yet.
  static RowView Beside(const RowView& a, const RowView& b);
  // Adds the row numbers of the sources of `side`, whose row rows[i] row i
  // of this view takes: a whole table's are `rows` themselves.
  void AddSources(const RowView& side, LargeVector<uint32_t> rows);
  // Adds to `to` a list per source of this view, of the row number each
  // row rows[k] of it takes there, for row k of `to`.
  void AddRowNumbersTo(RowView& to, const LargeVector<uint32_t>& rows) const;

  std::vector<LargeVector<uint32_t>> row_numbers_;  // per source, one per row
  std::vector<size_t> source_rows_;                 // per source, its table's rows
  std::vector<ViewColumn> columns_;
  size_t rows_ = 0;
  bool whole_table_ = false;
};

// A Tabla named `name` holding copies of the view's values.
Tabla Materialize(const RowView& v, std::string name);

}  // namespace tablajoin

#endif  // TABLAJOIN_ROW_VIEW_H_
