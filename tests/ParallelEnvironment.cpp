// Every unit test runs on four workers with the parallel threshold at one
// item, so that the small inputs of the tests take the parallel paths (and
// ThreadSanitizer sees them); tests that need other settings set their own
// and put these back. The workers' threads are made here, four, so that
// their number does not hang on which test first runs a pass.
#include <gtest/gtest.h>

#include "Workers.h"

namespace tablajoin {
namespace {

class ParallelEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    SetWorkerCount(4);
    SetParallelThreshold(1);
    RunTasks(2, [](size_t) {});
  }
};

const testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ParallelEnvironment);

}  // namespace
}  // namespace tablajoin
