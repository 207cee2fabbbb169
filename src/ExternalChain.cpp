#include "ExternalChain.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "StreamedJoins.h"

namespace tablajoin {
namespace {

// The joins from `first` on that StreamedJoins may take onto rows of
// `columns`: each shares a column with what it joins, and they fit.
std::vector<const StoredTable*> StreamedRun(const DiskJoin& disk,
                                            const std::vector<StoredTable>& tables, size_t first,
                                            StoredColumns columns) {
  std::vector<const StoredTable*> run;
  uint64_t slice = 0;
  unsigned bits = 0;
  for (size_t i = first; i < tables.size(); ++i) {
    const JoinColumns m = MatchColumns(tables[i].Columns(), columns);
    if (m.a_keys.empty() || !StreamedJoins::Fits(disk, tables[i], slice, bits)) break;
    run.push_back(&tables[i]);
    columns = JoinedColumns(tables[i].Columns(), columns, m);
  }
  return run;
}

}  // namespace

// The rows of the chain so far are those of a stored table, or those that
// `produce` hands on, once, when the next step asks: so a join's rows go
// straight into the joins after it, and are stored only where the next
// join needs them as a table.
void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe) {
  const DiskJoin disk(budget);
  const StoredTable* so_far = &tables[0];
  Keep so_far_keep = so_far->MayRepeat() ? disk.LastCopies(*so_far) : Keep();
  StoredColumns so_far_columns = so_far->Columns();
  std::unique_ptr<StoredTable> joined;  // so_far, where a join's rows were stored
  std::function<void(const RowSink&)> produce;
  auto rows_so_far = [&](const RowSink& sink) {
    if (produce) {
      produce(sink);
    } else {
      disk.Rows({so_far, &so_far_keep}, sink.payload);
    }
  };
  for (size_t i = 1; i < tables.size();) {
    if (auto run = StreamedRun(disk, tables, i, so_far_columns); !run.empty()) {
      auto joins = std::make_shared<StreamedJoins>(disk, run, so_far_columns);
      if (budget.counts) {
        budget.counts->joined_in_one_pass = std::max(budget.counts->joined_in_one_pass, run.size());
      }
      // A table's rows count with its repeats, as the in-memory chain's do.
      const uint64_t stored_rows = produce ? 0 : so_far->Rows();
      if (produce) {
        produce({[&](std::string_view row) { joins->Row(row); }, {}});
      } else {
        joins->RowsOf({so_far, &so_far_keep});
      }
      produce = [&, joins, first = i, stored_rows](const RowSink& sink) {
        joins->Finish(sink);
        if (!observe) return;
        const auto counts = joins->Counts();
        for (size_t k = 0; k < counts.size(); ++k) {
          const uint64_t b_rows = k == 0 && stored_rows ? stored_rows : counts[k].b_rows;
          observe({first + k, counts[k].a_rows, b_rows, counts[k].rows, counts[k].shared});
        }
      };
      so_far_columns = joins->ResultColumns();
      i += run.size();
      continue;
    }
    if (produce) {  // the join needs the rows so far as a table
      auto stored = std::make_unique<StoredTable>("result", so_far_columns, budget.folder,
                                                  budget.BufferBytes());
      produce({[&](std::string_view row) { stored->AppendRow(row); }, {}});
      stored->Finish();
      produce = nullptr;
      joined = std::move(stored);
      so_far = joined.get();
      so_far_keep.clear();
    }
    const StoredTable& a = tables[i];
    const JoinColumns m = MatchColumns(a.Columns(), so_far_columns);
    produce = [&, &a = a, m, b = so_far, b_keep = so_far_keep, i,
               shared = SharedNames(a, m)](const RowSink& sink) {
      const Keep a_keep = a.MayRepeat() ? disk.LastCopies(a) : Keep();
      const Side side_a{&a, &a_keep}, side_b{b, &b_keep};
      const uint64_t rows = m.a_keys.empty() ? disk.Cross(side_a, side_b, sink.payload)
                                             : disk.Join(side_a, side_b, m, sink.payload);
      if (observe) observe({i, a.Rows(), b->Rows(), rows, shared});
    };
    so_far_columns = JoinedColumns(a.Columns(), so_far_columns, m);
    ++i;
  }
  ResultWriter writer(out, so_far_columns);
  rows_so_far({[&](std::string_view row) { writer.Row(row); }, &writer});
}

}  // namespace tablajoin
