// The writer of a view or a table as a table block.
//
// A block is "name(column type, ...)" and then one row line per row, each
// value bare where its column's type word is exactly "int" and in single
// quotes otherwise, nothing escaped. Rows are formatted in chunks of about
// 256 KiB, by every worker for large views, and handed to the sink strictly
// in order, so the bytes are the same whichever worker made a chunk. Each
// value is copied once, from its source table into the sink's buffer.
#ifndef TABLAJOIN_VIEW_WRITER_H_
#define TABLAJOIN_VIEW_WRITER_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include "OutputSink.h"
#include "RowView.h"
#include "Tabla.h"

namespace tablajoin {

// The view as a table block named `name`.
void WriteView(OutputSink& out, const RowView& v, std::string_view name);

// The table block of `t`. Row lines are counted on the first column; a
// column with fewer entries writes empty values past its end.
void WriteTable(OutputSink& out, const Tabla& t);

// Writes chunks 0 .. count - 1 into `out`, in order: each is made by
// make_chunk(c, local) into a buffer of the thread that took it, and goes to
// `out` once every chunk before it has. The workers take the chunks one by
// one, every worker when `parallel`, so formatting chunks overlaps with
// handing over another. Only the worker whose turn it is touches `out`.
void WriteChunksInOrder(OutputSink& out, size_t count, bool parallel,
                        const std::function<void(size_t c, OutputSink& local)>& make_chunk);

}  // namespace tablajoin

#endif  // TABLAJOIN_VIEW_WRITER_H_
