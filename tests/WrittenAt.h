// A file held in a string, for tests of sinks that write at offsets.
#ifndef TABLAJOIN_TESTS_WRITTEN_AT_H_
#define TABLAJOIN_TESTS_WRITTEN_AT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "OutputSink.h"

namespace tablajoin {

// Writes the gathered bytes into `text` from `at` on, as a file would,
// growing it where they reach past its end.
inline void PlaceAt(std::string& text, OutputSink::Gathered gathered, uint64_t at) {
  for (std::string_view s : gathered) {
    if (text.size() < at + s.size()) text.resize(at + s.size());
    text.replace(at, s.size(), s);
    at += s.size();
  }
}

}  // namespace tablajoin

#endif  // TABLAJOIN_TESTS_WRITTEN_AT_H_
