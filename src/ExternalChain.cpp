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

// The chain folded over the tables, a step at a time. The rows so far are
// those of a stored table, or those that `produce_` hands on, once, when
// the next step asks: so a join's rows go straight into the joins after
// it, and are stored only where the next join needs them as a table.
class ChainFold {
 public:
  ChainFold(const std::vector<StoredTable>& tables, const SpillBudget& budget,
            const std::function<void(const JoinStep&)>& observe)
      : tables_(tables),
        disk_(budget),
        observe_(observe),
        so_far_(&tables[0]),
        so_far_keep_(so_far_->MayRepeat() ? disk_.LastCopies(*so_far_) : Keep()),
        so_far_columns_(so_far_->Columns()) {}

  // Takes on the step that starts at table `i`; returns the table after it.
  size_t Step(size_t i) {
    if (auto run = StreamedRun(disk_, tables_, i, so_far_columns_); !run.empty()) {
      Stream(i, run);
      return i + run.size();
    }
    if (produce_) StoreSoFar();
    JoinTable(i);
    return i + 1;
  }
  // Hands the rows so far to `sink`, once.
  void Rows(const RowSink& sink) {
    if (produce_) {
      produce_(sink);
    } else {
      disk_.Rows({so_far_, &so_far_keep_}, sink.payload);
    }
  }
  const StoredColumns& Columns() const { return so_far_columns_; }

 private:
  void Stream(size_t first, const std::vector<const StoredTable*>& run);
  void StoreSoFar();
  void JoinTable(size_t i);

  const std::vector<StoredTable>& tables_;
  const DiskJoin disk_;
  const std::function<void(const JoinStep&)>& observe_;
  const StoredTable* so_far_;
  Keep so_far_keep_;
  StoredColumns so_far_columns_;
  std::unique_ptr<StoredTable> joined_;  // so_far_, where a join's rows were stored
  std::function<void(const RowSink&)> produce_;
};

// The joins of `run`, tables `first` on, streamed: the rows so far go
// through them now, and their rows come out when the next step asks.
void ChainFold::Stream(size_t first, const std::vector<const StoredTable*>& run) {
  auto joins = std::make_shared<StreamedJoins>(disk_, run, so_far_columns_);
  if (SpillCounts* counts = disk_.Counts()) {
    counts->joined_in_one_pass = std::max(counts->joined_in_one_pass, run.size());
  }
  // A table's rows count with its repeats, as the in-memory chain's do.
  const uint64_t stored_rows = produce_ ? 0 : so_far_->Rows();
  if (produce_) {
    produce_({[&](std::string_view row) { joins->Row(row); }, {}});
  } else {
    joins->RowsOf({so_far_, &so_far_keep_});
  }
  produce_ = [this, joins, first, stored_rows](const RowSink& sink) {
    joins->Finish(sink);
    if (!observe_) return;
    const auto counts = joins->Counts();
    for (size_t k = 0; k < counts.size(); ++k) {
      const uint64_t b_rows = k == 0 && stored_rows ? stored_rows : counts[k].b_rows;
      observe_({first + k, counts[k].a_rows, b_rows, counts[k].rows, counts[k].shared});
    }
  };
  so_far_columns_ = joins->ResultColumns();
}

// The rows so far stored as a table, for a join that reads them as one.
void ChainFold::StoreSoFar() {
  auto stored =
      std::make_unique<StoredTable>("result", so_far_columns_, disk_.Folder(), disk_.Buffer());
  produce_({[&](std::string_view row) { stored->AppendRow(row); }, {}});
  stored->Finish();
  produce_ = nullptr;
  joined_ = std::move(stored);
  so_far_ = joined_.get();
  so_far_keep_.clear();
}

// The join of table `i` with the stored rows so far, or their cross
// product where they share no column, made when the next step asks.
void ChainFold::JoinTable(size_t i) {
  const StoredTable& a = tables_[i];
  const JoinColumns m = MatchColumns(a.Columns(), so_far_columns_);
  produce_ = [this, &a, m, b = so_far_, b_keep = so_far_keep_, i,
              shared = SharedNames(a, m)](const RowSink& sink) {
    const Keep a_keep = a.MayRepeat() ? disk_.LastCopies(a) : Keep();
    const Side side_a{&a, &a_keep}, side_b{b, &b_keep};
    const uint64_t rows = m.a_keys.empty() ? disk_.Cross(side_a, side_b, sink.payload)
                                           : disk_.Join(side_a, side_b, m, sink.payload);
    if (observe_) observe_({i, a.Rows(), b->Rows(), rows, shared});
  };
  so_far_columns_ = JoinedColumns(a.Columns(), so_far_columns_, m);
}

}  // namespace

void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe) {
  ChainFold fold(tables, budget, observe);
  for (size_t i = 1; i < tables.size();) i = fold.Step(i);
  ResultWriter writer(out, fold.Columns());
  fold.Rows({[&](std::string_view row) { writer.Row(row); }, &writer});
}

}  // namespace tablajoin
