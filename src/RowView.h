// RowView: a table whose values stay in the tables it was joined from.
//
// Each column of a view points at a column of one source table; each row of
// the view holds one row number per source table. Joining views therefore
// moves 4-byte row numbers, never strings, and a chain of joins copies each
// value once, when the result is written or made into a Tabla. The source
// tables must outlive every view over them and must not change meanwhile.
#ifndef TABLAJOIN_ROW_VIEW_H_
#define TABLAJOIN_ROW_VIEW_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "OutputSink.h"
#include "Tabla.h"

class RowView {
 public:
  // Every row and column of `t`, in order; rows counted on its first column.
  explicit RowView(const Tabla& t);
  // The rows `rows` of `t`, in that order; each below t.Rows().
  RowView(const Tabla& t, LargeVector<uint32_t> rows);

  struct ViewColumn {
    const Oszlop* column;  // name, type word and values
    uint32_t source;       // the row-number list that picks its values
  };

  size_t Rows() const { return rows_; }
  const std::vector<ViewColumn>& Columns() const { return columns_; }
  // The row of source `source` that each row of the view takes its values from.
  const LargeVector<uint32_t>& RowNumbers(uint32_t source) const { return row_numbers_[source]; }
  // The rows of source `source` itself: every row number above is below it.
  size_t SourceRows(uint32_t source) const { return source_rows_[source]; }

  // Reads one column of the view, row by row, with raw pointers: the hot
  // loops hold one per column instead of walking vectors for every value.
  class ColumnCursor {
   public:
    // The value in row `row`; empty where the source column is shorter than
    // its table's first column.
    std::string_view operator[](size_t row) const {
      uint32_t f = source_row_[row];
      if (f >= rows_) return std::string_view();
      if (storage_.slots) {
        return Oszlop::SlotValue(storage_.slots + (size_t{f} << storage_.shift),
                                 size_t{1} << storage_.shift);
      }
      return std::string_view(storage_.bytes + storage_.bounds[f + 2],
                              storage_.bounds[f + 3] - storage_.bounds[f + 2]);
    }

    // Starts loading row `row`'s value: call with load_value false some rows
    // before the call with load_value true, and that some rows before the read.
    // A value in a slot is one load, started by the earlier call.
    void Prefetch(size_t row, bool load_value) const {
      uint32_t f = source_row_[row];
      if (f >= rows_) return;
      if (storage_.slots) {
        if (!load_value) __builtin_prefetch(storage_.slots + (size_t{f} << storage_.shift));
      } else if (load_value) {
        __builtin_prefetch(storage_.bytes + storage_.bounds[f + 2]);
      } else {
        __builtin_prefetch(storage_.bounds + f + 2);
      }
    }

    // This column read in another row order: row i is source row source_row[i].
    ColumnCursor Reordered(const uint32_t* source_row) const {
      ColumnCursor m = *this;
      m.source_row_ = source_row;
      return m;
    }

   private:
    friend class RowView;
    const uint32_t* source_row_;
    Oszlop::Storage storage_;
    size_t rows_;
  };
  ColumnCursor Cursor(size_t j) const {
    ColumnCursor m;
    m.source_row_ = row_numbers_[columns_[j].source].data();
    m.storage_ = columns_[j].column->storage();
    m.rows_ = columns_[j].column->Rows();
    return m;
  }

  // Stable sort of the columns by name.
  void SortColumnsByName();

  // Marks the view's repeated rows, all but the last copy of each, to be
  // dropped by the next JoinViews, or by RemoveRepeatedRows. A keyed join drops only what
  // its result would hold: copies share their key, so it compares rows only
  // where two of them meet the same group.
  void MarkForRemoval() { removes_repeats_ = true; }
  bool RemovesRepeats() const { return removes_repeats_; }

  // The view's rows `rows`, ascending, each below Rows().
  RowView Subset(const LargeVector<uint32_t>& rows) const;

  // The natural join of `a` and `b`, uncleaned but for the views marked
  // RemovesRepeats, whose repeated rows take no part: rows ordered by a's row,
  // then b's; a's columns, then b's whose name a lacks; with no shared name,
  // every row of a with every row of b. Throws std::length_error at
  // kRowLimit rows.
  friend RowView JoinViews(const RowView& a, const RowView& b);
  // Drops the view's repeated rows, all but the last copy of each, now.
  friend void RemoveRepeatedRows(RowView& v);

 private:
  RowView() = default;

  std::vector<LargeVector<uint32_t>> row_numbers_;  // per source, one per row
  std::vector<size_t> source_rows_;                 // per source, its table's rows
  std::vector<ViewColumn> columns_;
  size_t rows_ = 0;
  bool removes_repeats_ = false;
};

RowView JoinViews(const RowView& a, const RowView& b);
void RemoveRepeatedRows(RowView& v);

// The rows of `v`, in order, that no identical row follows: of each group of
// identical rows, the last.
LargeVector<uint32_t> LastCopies(const RowView& v);
// The same as a flag per row.
LargeVector<uint8_t> LastCopyFlags(const RowView& v);

// A Tabla named `nev` holding copies of the view's values.
Tabla Materialize(const RowView& v, std::string name);

// The view as a table block named `nev`, in the notation WriteView(Tabla) writes.
void WriteView(OutputSink& out, const RowView& v, std::string_view name);

#endif  // TABLAJOIN_ROW_VIEW_H_
