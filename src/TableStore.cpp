/*
 * Moves tables from memory to spill files in input order; once spilling starts it stays on, and
 * finished_ marks where the next call resumes.
 */
#include "TableStore.h"

#include "LargeMemory.h"

namespace tablajoin {

void TableStore::Store(std::vector<Tabla>& tables, size_t i, bool open) {
  // A table left open by an earlier call already has its entry, and its new rows follow there.
  while (stored_.size() <= i) {
    stored_.push_back(StoredTable::Like(tables[stored_.size()], folder_, buffer_bytes_));
  }
  stored_[i].AppendRows(tables[i]);
  // The memory stays for the next piece's rows: mapped once, not per piece.
  for (Oszlop& column : tables[i].oszlopok) column.ClearValues();
  if (!open) tables[i] = WithoutRows(tables[i]);
  if (!open) {
    stored_[i].Finish();
    finished_ = i + 1;
  }
}

void TableStore::Update(TableReader& reader) {
  std::vector<Tabla>& tables = reader.Tables();
  if (!spilling_) spilling_ = LargeBytesInUse() > budget_ / 2;
  if (!spilling_) return;
  StopKeepingFreedBlocks();
  // Only the last table can be open; finished_ then stays at it, so the next call appends to it
  // again.
  for (size_t i = finished_; i < tables.size(); ++i) {
    Store(tables, i, reader.LastOpen() && i + 1 == tables.size());
  }
}

std::vector<StoredTable>& TableStore::StoreAll(std::vector<Tabla>& tables) {
  spilling_ = true;
  StopKeepingFreedBlocks();
  for (size_t i = finished_; i < tables.size(); ++i) Store(tables, i, false);
  return stored_;
}

}  // namespace tablajoin
