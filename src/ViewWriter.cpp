#include "ViewWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "LargeMemory.h"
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
    if (value.size() <= Oszlop::kMaxSlotValue) return;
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

// The bytes of output a chunk of a view aims at. Each chunk is a write, a
// hand-over between workers and, at its end, bytes held back for the next
// chunk's write, which another CPU may read. At the same memory, 384 KiB
// against 256 took skewed's run on two cores from 0.084 s to 0.079, cross's
// from 0.0078 to 0.0074 and lookup's from 0.0329 to 0.0323, and skewed's on
// fifteen cores from 0.062 to 0.057 (medians of eleven to fifteen in
// turns; one core the same or 1-2 % quicker). 512 KiB and 1 MiB, with
// buffers to match, gained little more for more memory (cross on fifteen
// cores 41 and 49 MiB against 27).
constexpr size_t kChunkBytes = size_t{384} << 10;

// The bytes of each buffer a worker formats chunks into: a third more than
// a view's aim, so that a chunk longer than its estimate still fits (one
// that does not goes out all the same, at the cost of a copy). The
// workers' buffers are cut from one large block, on huge pages: one page
// fault for each 2 MiB, where a buffer of its own from the heap was a
// mapping of its own and a fault for each 4 KiB it filled, and took
// 0.6-0.8 ms before its first chunk (cross on eight cores: 1,229 faults a
// run against 254).
constexpr size_t kChunkBufferBytes = kChunkBytes + kChunkBytes / 3;

// Rows per chunk: about kChunkBytes of output, going by the mean length of
// each column's values.
size_t RowsPerChunk(const RowView& v) {
  size_t row_bytes = 1;
  for (const RowView::ViewColumn& view_column : v.Columns()) {
    const Oszlop& column = *view_column.column;
    row_bytes += 3 + (column.Rows() ? column.ValueBytes() / column.Rows() : 0);
  }
  return std::max<size_t>(1, kChunkBytes / row_bytes);
}

// Whose turn it is to hand bytes to a sink that writes in order. Each
// worker waits for one chunk at a time, so the chunks waited for lie within
// `workers` of the turn: a chunk waits on the wake-up of its place in a
// ring of that many, and a turn's end wakes the next chunk's worker alone.
// One wake-up shared by all would wake every worker at every chunk (on 64
// workers, star's writing took four times as long).
class TurnKeeper {
 public:
  explicit TurnKeeper(size_t workers) : next_(workers) {}

  // Waits until chunk c may go out; false if the work was called off.
  bool WaitFor(size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitAsWorker(next_[c % next_.size()], lock, [&] { return turn_ == c || cancelled_; });
    return turn_ == c;
  }
  // Ends chunk c's turn.
  void Done(size_t c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      turn_ = c + 1;
    }
    next_[(c + 1) % next_.size()].notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    for (std::condition_variable& next : next_) next.notify_all();
  }

 private:
  std::mutex mutex_;
  size_t turn_ = 0;
  bool cancelled_ = false;
  std::vector<std::condition_variable> next_;  // by chunk, modulo their count
};

// The chunks written in order to a sink that writes in order: each worker
// formats into a buffer of its own, and hands it over in its turn.
void InOrder(OutputSink& out, size_t count, size_t workers,
             const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  TurnKeeper turns(workers);
  std::atomic<size_t> next{0};
  const LargeBuffer buffers(workers * kChunkBufferBytes);
  RunTasks(workers, [&](size_t worker) {
    size_t c = 0;
    // A chunk larger than this buffer goes out in pieces, each in its turn.
    OutputSink local(
        [&](std::string_view s) {
          if (!turns.WaitFor(c)) return false;
          out.Write(s);
          return out.Ok();
        },
        buffers.get() + worker * kChunkBufferBytes, kChunkBufferBytes);
    try {
      // Each worker takes the next chunk free: a worker alone takes them all.
      while ((c = next.fetch_add(1)) < count) {
        KeepWorkersApart();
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

// A formatted chunk: its bytes, and the count of writes of them still to
// be made (or let go), which its worker waits on to reach 0 before it
// reuses their buffer.
struct FormattedChunk {
  std::string_view bytes;
  std::atomic<int>* unwritten = nullptr;
  size_t worker = 0;
};

// One write at an offset: the bytes a chunk before held back, then those of
// a chunk up to where it is cut; and those two chunks.
struct ChunkWrite {
  std::string_view gathered[2];
  uint64_t at = 0;
  FormattedChunk chunks[2];
  size_t chunk_count = 0;
};

// Writes chunks to a positional sink, each at once on the worker that
// hands it over. The kernel lets one writer at a time copy into a file's
// pages, and a second waits for it there; handing chunks instead to the
// worker already writing, to be written in its turn, left their own
// workers asleep waiting for their buffers (cross on two cores: 1-12 ms a
// run of such waits, its writing 13-17 ms against 9-11 now; wide's on
// eight cores 112 ms against 86), for no CPU time saved.
class ChunkWriter {
 public:
  // Each of `workers` workers waits on a wake-up of its own: a write done
  // wakes its chunk's worker alone.
  ChunkWriter(const OutputSink& out, size_t workers) : out_(out), written_(workers) {}

  // Makes `write`, and counts it off its chunks.
  void Write(const ChunkWrite& write) {
    if (!failed_ && !out_.WriteAt(write.gathered, write.at)) failed_ = true;
    for (size_t i = 0; i < write.chunk_count; ++i) Release(write.chunks[i]);
  }
  // Counts off a write of `chunk` that is made, or will not be, since the
  // work was called off.
  void Release(const FormattedChunk& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--*chunk.unwritten == 0) written_[chunk.worker].notify_all();
  }
  // Waits until `unwritten`, one of worker `worker`'s, is 0.
  void WaitFor(const std::atomic<int>& unwritten, size_t worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitAsWorker(written_[worker], lock, [&] { return unwritten.load() == 0; });
  }
  bool Failed() const { return failed_; }

 private:
  const OutputSink& out_;
  std::mutex mutex_;
  std::vector<std::condition_variable> written_;  // by worker
  std::atomic<bool> failed_{false};
};

// Gives formatted chunks their offsets, in chunk order, and hands them to
// the writer. A chunk whose turn has not come is left here, and the worker
// that ends the turn before it hands it over too, so no worker waits for
// another's formatting: it goes on to its next chunk at once. A worker
// holds at most three chunks without an offset (one in each buffer and one
// taken while it waits for a buffer), so those left lie within three times
// the workers of the turn.
//
// Each write but the last ends where a page run starts (kPageRunBytes): a
// chunk's bytes past that point are held back, in its buffer, and go out
// with the next chunk's write. So a buffer is free once both writes of its
// chunk are made, the second after the next chunk is placed. That cannot
// hold up the next chunk: a worker's next chunk goes into its other
// buffer, whose chunk is older.
class OffsetKeeper {
 public:
  OffsetKeeper(uint64_t first_offset, size_t chunks, size_t workers, ChunkWriter& writer)
      : offset_(first_offset), chunks_(chunks), writer_(writer), left_(3 * workers) {}

  // Chunk c is formatted, its `unwritten` 1; that reaches 0 once it is
  // written, or at once where the work was called off.
  void Ready(size_t c, const FormattedChunk& chunk) {
    std::vector<ChunkWrite> handed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return writer_.Release(chunk);
      left_[c % left_.size()] = {chunk, true};
      for (Left* next; (next = &left_[turn_ % left_.size()])->ready; ++turn_) {
        handed.push_back(Place(next->chunk, turn_ + 1 == chunks_));
        next->ready = false;
      }
    }
    // Written even if the work is called off meanwhile: these have left the
    // keeper, so only the writer counts them off.
    for (const ChunkWrite& write : handed) writer_.Write(write);
  }
  // Calls the work off: the chunks left here are let go unwritten.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (Left& left : left_) {
      if (left.ready) writer_.Release(left.chunk);
      left.ready = false;
    }
    if (held_.unwritten) writer_.Release(held_);
    held_ = {};
  }
  bool Cancelled() const { return cancelled_; }
  uint64_t End() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offset_;
  }

 private:
  struct Left {
    FormattedChunk chunk;
    bool ready = false;
  };

  // The write of the next chunk in turn, after what the one before held
  // back; the `last` chunk holds nothing back.
  ChunkWrite Place(const FormattedChunk& chunk, bool last) {
    const uint64_t at = offset_, end = at + chunk.bytes.size();
    offset_ = end;
    uint64_t cut = last ? end : PageRunStart(end);
    // A chunk inside one run goes out whole, and the next starts off a run.
    if (cut <= at) cut = end;
    ChunkWrite write;
    write.at = at - held_.bytes.size();
    write.gathered[0] = held_.bytes;
    write.gathered[1] = chunk.bytes.substr(0, cut - at);
    if (held_.unwritten) write.chunks[write.chunk_count++] = held_;
    write.chunks[write.chunk_count++] = chunk;
    held_ = {};
    if (cut < end) {
      // No write of it is made yet, and its worker only waits for the count
      // to reach 0, so raising it here is safe.
      *chunk.unwritten = 2;
      held_ = {chunk.bytes.substr(cut - at), chunk.unwritten, chunk.worker};
    }
    return write;
  }

  std::mutex mutex_;
  size_t turn_ = 0;
  uint64_t offset_;
  const size_t chunks_;
  std::atomic<bool> cancelled_{false};
  ChunkWriter& writer_;
  std::vector<Left> left_;  // by chunk, modulo their count
  FormattedChunk held_;     // the bytes the last chunk placed held back, if any
};

// The chunks written at their offsets of a positional sink. Each worker
// formats into two buffers by turns, so that it can go on while its last
// chunk waits for its offset or its write.
void AtOffsets(OutputSink& out, size_t count, size_t workers,
               const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  out.Flush();
  ChunkWriter writer(out, workers);
  OffsetKeeper offsets(out.Position(), count, workers, writer);
  std::atomic<size_t> next{0};
  const LargeBuffer storage(2 * workers * kChunkBufferBytes);
  RunTasks(workers, [&](size_t worker) {
    // A chunk goes out from the buffer itself; only one larger than the
    // buffer collects in `overflow` first.
    struct Buffer {
      explicit Buffer(char* bytes)
          : sink(
                [this](std::string_view s) {
                  overflow.append(s);
                  return true;
                },
                bytes, kChunkBufferBytes) {}
      std::string overflow;
      OutputSink sink;
      std::atomic<int> unwritten{0};
    };
    char* const own = storage.get() + 2 * worker * kChunkBufferBytes;
    Buffer buffers[2] = {Buffer(own), Buffer(own + kChunkBufferBytes)};
    // The buffers must outlive every write of them, however the work ends.
    const auto wait_for_writes = [&] {
      for (const Buffer& buffer : buffers) writer.WaitFor(buffer.unwritten, worker);
    };
    size_t turn = 0;
    try {
      for (size_t c; (c = next.fetch_add(1)) < count;) {
        KeepWorkersApart();
        Buffer& buffer = buffers[turn++ % 2];
        writer.WaitFor(buffer.unwritten, worker);
        if (offsets.Cancelled() || writer.Failed()) break;
        buffer.sink.Discard();
        buffer.overflow.clear();
        make_chunk(c, buffer.sink);
        if (!buffer.overflow.empty()) buffer.sink.Flush();
        buffer.unwritten = 1;
        offsets.Ready(c, {buffer.overflow.empty() ? buffer.sink.Buffered() : buffer.overflow,
                          &buffer.unwritten, worker});
      }
      if (writer.Failed()) offsets.Cancel();
    } catch (...) {
      offsets.Cancel();
      wait_for_writes();
      throw;
    }
    wait_for_writes();
  });
  out.Advance(offsets.End() - out.Position());
  if (writer.Failed()) out.Fail();
}

}  // namespace

void WriteChunksInOrder(OutputSink& out, size_t count, bool parallel,
                        const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  // A worker past the chunks' count would find none to take, and its
  // buffers would be room for nothing.
  const size_t workers = std::max<size_t>(1, std::min(count, parallel ? WorkerCount() : 1));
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
