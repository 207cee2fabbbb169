// Every unit test runs on four workers with the parallel threshold at one
// item, so that the small inputs of the tests take the parallel paths (and
// ThreadSanitizer sees them); tests that need other settings set their own
// and put these back.
#include <gtest/gtest.h>

#include "Workers.h"

namespace tablajoin {
namespace {

class ParallelEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    SetWorkerCount(4);
    SetParallelThreshold(1);
  }
};

const testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ParallelEnvironment);

}  // namespace
}  // namespace tablajoin
