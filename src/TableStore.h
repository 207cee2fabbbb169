// Where the tables of an input are kept while it is read: in memory while
// they take less than half the memory budget, and from then on every table
// on disk, the rows read so far moved there and each later piece's rows
// following them. Moving a table costs one pass over its rows.
#ifndef TABLAJOIN_TABLE_STORE_H_
#define TABLAJOIN_TABLE_STORE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "Reader.h"
#include "StoredTable.h"

namespace tablajoin {

class TableStore {
 public:
  // `buffer_bytes`: each stored table's append buffer.
  TableStore(size_t memory_budget, std::string folder, size_t buffer_bytes)
      : budget_(memory_budget), folder_(std::move(folder)), buffer_bytes_(buffer_bytes) {}

  // After each piece the reader has read: moves the rows to disk where the
  // budget asks for it. Throws SpillError.
  void Update(TableReader& reader);
  // Every table on disk, the ones still in memory moved there, in input
  // order; the reader has finished. Throws SpillError.
  std::vector<StoredTable>& StoreAll(std::vector<Tabla>& tables);
  bool Spilling() const { return spilling_; }

 private:
  // Moves the rows of tables[i] to disk; `open` where more may come.
  void Store(std::vector<Tabla>& tables, size_t i, bool open);

  size_t budget_;
  std::string folder_;
  size_t buffer_bytes_;
  bool spilling_ = false;
  std::vector<StoredTable> stored_;
  size_t finished_ = 0;  // tables whose every row is stored
};

}  // namespace tablajoin

#endif  // TABLAJOIN_TABLE_STORE_H_
