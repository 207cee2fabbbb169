// The writer of a view or a table as a table block.
//
// A block is "name(column type, ...)" and then one row line per row, each
// value bare where its column's type word is exactly "int" and in single
// quotes otherwise, nothing escaped. Rows are formatted in chunks of about
// 384 KiB, by every worker for large views, and handed to the sink strictly
// in order, so the bytes are the same whichever worker made a chunk. Each
// value is copied once, from its source table into the sink's buffer.
#ifndef TABLAJOIN_VIEW_WRITER_H_
#define TABLAJOIN_VIEW_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "OutputSink.h"
#include "RowView.h"
#include "Tabla.h"

namespace tablajoin {

// How a block's row lines are written: each value bare where its column's
// type word is exactly "int" and in single quotes otherwise, commas between,
// a line feed after.
class RowLineFormat {
 public:
  void AddColumn(std::string_view type_word) {
    quoted_.push_back(type_word != "int");
    marks_ += quoted_.back() ? 3 : 1;  // the quotes, the comma or line feed
  }
  size_t Columns() const { return quoted_.size(); }

  // The row line of value(0) .. value(Columns() - 1), measured first and
  // then written into the buffer in one go, with no capacity test per value.
  template <class Value>
  void Write(OutputSink& out, Value value) const {
    const size_t columns = quoted_.size();
    size_t size = marks_;
    for (size_t j = 0; j < columns; ++j) size += value(j).size();
    char* p = out.Reserve(size);
    for (size_t j = 0; j < columns; ++j) {
      if (quoted_[j]) *p++ = '\'';
      p = CopyBytes(p, value(j));
      if (quoted_[j]) *p++ = '\'';
      *p++ = ',';
    }
    p[-1] = '\n';
    out.Commit(p);
  }

 private:
  std::vector<uint8_t> quoted_;
  size_t marks_ = 0;
};

// The definition line "name(column type, ...)" and its line feed, where
// name_and_type(j) gives column j's name and type word.
template <class NameAndType>
void WriteDefinition(OutputSink& out, std::string_view name, size_t columns,
                     NameAndType name_and_type) {
  out.Write(name);
  out.Write('(');
  for (size_t j = 0; j < columns; ++j) {
    const auto [column, type_word] = name_and_type(j);
    if (j > 0) out.Write(", ");
    out.Write(column);
    out.Write(' ');
    out.Write(type_word);
  }
  out.Write(")\n");
}

// The view as a table block named `name`.
void WriteView(OutputSink& out, const RowView& v, std::string_view name);

// The table block of `t`. Row lines are counted on the first column; a
// column with fewer entries writes empty values past its end.
void WriteTable(OutputSink& out, const Tabla& t);

// Writes chunks 0 .. count - 1 into `out`, in order: each is made by
// make_chunk(c, local) into a buffer of the thread that took it, and goes to
// `out` once every chunk before it has, or, for a positional sink, at its
// offset, which it takes once every chunk before it has one. The workers
// take the chunks one by one, every worker when `parallel`, so formatting
// chunks overlaps with handing over another. To a sink that writes in
// order one worker at a time hands bytes; to a positional one, each chunk
// goes from the worker that gives it its offset, several at once.
void WriteChunksInOrder(OutputSink& out, size_t count, bool parallel,
                        const std::function<void(size_t c, OutputSink& local)>& make_chunk);

}  // namespace tablajoin

#endif  // TABLAJOIN_VIEW_WRITER_H_
