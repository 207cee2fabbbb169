#include "ViewWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "ViewPasses.h"
#include "Workers.h"

namespace tablajoin {
namespace {

// Writes rows of a view in the notation.
class RowWriter {
 public:
  explicit RowWriter(const RowView& v) : rows_(v.Rows()), columns_(v.Columns().size()) {
    for (size_t j = 0; j < columns_; ++j) {
      cursors_.push_back(v.Cursor(j));
      format_.AddColumn(v.Columns()[j].column->TypeWord());
    }
  }

  // Rows [begin, end). They go in blocks: the values of a block are gathered
  // a column at a time, a tight loop whose scattered loads overlap, and then
  // each row is measured and written into the buffer in one go, with no
  // capacity test per value.
  void Write(OutputSink& out, size_t begin, size_t end) const {
    std::vector<std::string_view> block(kBlock * columns_);
    for (; begin < end; begin += kBlock) {
      const size_t count = std::min(kBlock, end - begin);
      for (size_t j = 0; j < columns_; ++j) {
        std::string_view* dest = &block[j * kBlock];
        for (size_t i = 0; i < count; ++i) {
          PrefetchAhead(cursors_[j], begin + i, rows_);
          dest[i] = cursors_[j][begin + i];
          PrefetchEnds(dest[i]);
        }
      }
      for (size_t i = 0; i < count; ++i) WriteRow(out, &block[i]);
    }
  }

 private:
  static constexpr size_t kBlock = 256;

  // Starts loading both ends of a value longer than a slot holds, once its
  // place is known, a block before it is copied: in the byte buffer such a
  // value often spans two cache lines, and its copy waits on both. With
  // this, a million rows of 30-90 byte texts were written in 0.11 s instead
  // of 0.16 on one core; the prefetch a few rows ahead in the gather,
  // which loads only the first line, does not give it.
  static void PrefetchEnds(std::string_view value) {
    if (value.size() < 16) return;
    __builtin_prefetch(value.data());
    __builtin_prefetch(value.data() + value.size() - 1);
  }

  // The row whose values stand at values[0], values[kBlock], ...
  void WriteRow(OutputSink& out, const std::string_view* values) const {
    format_.Write(out, [&](size_t j) { return values[j * kBlock]; });
  }

  size_t rows_, columns_;
  std::vector<RowView::ColumnCursor> cursors_;
  RowLineFormat format_;
};

// Rows per chunk: about kChunkBytes of output, going by the mean length of
// each column's values.
size_t RowsPerChunk(const RowView& v) {
  constexpr size_t kChunkBytes = size_t{1} << 18;
  size_t row_bytes = 1;
  for (const RowView::ViewColumn& view_column : v.Columns()) {
    const Oszlop& column = *view_column.column;
    row_bytes += 3 + (column.Rows() ? column.ValueBytes() / column.Rows() : 0);
  }
  return std::max<size_t>(1, kChunkBytes / row_bytes);
}

// Whose turn it is to hand bytes to the shared sink, or, for a positional
// sink, to take the next offset.
class TurnKeeper {
 public:
  explicit TurnKeeper(uint64_t first_offset) : offset_(first_offset) {}

  // Waits until chunk c may go out; false if the work was called off.
  bool WaitFor(size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == c || cancelled_; });
    return turn_ == c;
  }
  // Ends chunk c's turn; it took `bytes`, and where they go comes back.
  uint64_t Done(size_t c, uint64_t bytes = 0) {
    uint64_t at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      turn_ = c + 1;
      at = offset_;
      offset_ += bytes;
    }
    changed_.notify_all();
    return at;
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  uint64_t End() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offset_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t turn_ = 0;
  uint64_t offset_;
  bool cancelled_ = false;
};

// The chunks written in order to a sink that writes in order: each worker
// formats into a buffer of its own, and hands it over in its turn.
void InOrder(OutputSink& out, size_t count, size_t workers,
             const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  TurnKeeper turns(0);
  std::atomic<size_t> next{0};
  RunTasks(workers, [&](size_t) {
    size_t c = 0;
    // A chunk larger than this buffer goes out in pieces, each in its turn.
    OutputSink local([&](std::string_view s) {
      if (!turns.WaitFor(c)) return false;
      out.Write(s);
      return out.Ok();
    });
    try {
      // Each worker takes the next chunk free: a worker alone takes them all.
      while ((c = next.fetch_add(1)) < count) {
        make_chunk(c, local);
        local.Flush();
        if (!turns.WaitFor(c)) return;
        turns.Done(c);
      }
    } catch (...) {
      turns.Cancel();
      throw;
    }
  });
}

// The chunks written at their offsets of a positional sink: a worker's turn
// only gives its chunk an offset, so the writes themselves overlap.
void AtOffsets(OutputSink& out, size_t count, size_t workers,
               const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  out.Flush();
  TurnKeeper turns(out.Position());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  RunTasks(workers, [&](size_t) {
    // A chunk goes out from the worker's buffer itself; only one larger
    // than the buffer collects in `overflow` first.
    std::string overflow;
    OutputSink local([&](std::string_view s) {
      overflow.append(s);
      return true;
    });
    try {
      for (size_t c; (c = next.fetch_add(1)) < count;) {
        overflow.clear();
        make_chunk(c, local);
        if (!overflow.empty()) local.Flush();
        const std::string_view chunk = overflow.empty() ? local.Buffered() : overflow;
        if (!turns.WaitFor(c)) return;
        const uint64_t at = turns.Done(c, chunk.size());
        const bool written = out.WriteAt(chunk, at);
        local.Discard();
        if (!written) {
          failed = true;
          turns.Cancel();
          return;
        }
      }
    } catch (...) {
      turns.Cancel();
      throw;
    }
  });
  out.Advance(turns.End() - out.Position());
  if (failed) out.Fail();
}

}  // namespace

void WriteChunksInOrder(OutputSink& out, size_t count, bool parallel,
                        const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  const size_t workers = parallel ? WorkerCount() : 1;
  if (out.Positional()) {
    AtOffsets(out, count, workers, make_chunk);
  } else {
    InOrder(out, count, workers, make_chunk);
  }
}

void WriteView(OutputSink& out, const RowView& v, std::string_view name) {
  const size_t columns = v.Columns().size();
  WriteDefinition(out, name, columns, [&](size_t j) {
    const Oszlop& column = *v.Columns()[j].column;
    return std::pair(column.Name(), column.TypeWord());
  });
  if (columns == 0) return;
  const RowWriter writer(v);
  const size_t n = v.Rows(), chunk_rows = RowsPerChunk(v);
  WriteChunksInOrder(out, (n + chunk_rows - 1) / chunk_rows, n >= ParallelThreshold(),
                     [&](size_t c, OutputSink& local) {
                       writer.Write(local, c * chunk_rows, std::min(n, (c + 1) * chunk_rows));
                     });
}

void WriteTable(OutputSink& out, const Tabla& t) { WriteView(out, RowView(t), t.nev); }

std::ostream& operator<<(std::ostream& os, const Tabla& t) {
  OutputSink out(
      [&os](std::string_view s) {
        os.write(s.data(), static_cast<std::streamsize>(s.size()));
        return static_cast<bool>(os);
      },
      size_t{1} << 16);
  WriteTable(out, t);
  out.Flush();
  return os;
}

}  // namespace tablajoin
