// Workers: the threads of a run, made once, and the ways work is handed to
// them.
//
// A pass is a number of tasks; the workers, and the thread that asked,
// take the next task from a shared counter until none is left, so an
// uneven task or a slow core leaves no one idle. Tasks may start passes of
// their own: the asking thread works on its own pass while it waits, then
// on the newest pass with tasks left, and idle workers join the oldest, the
// outermost work, so nesting never deadlocks. A pass over fewer than
// ParallelThreshold() items is one part (PartCount), and so runs on the
// asking thread alone; the threshold is lowerable, so that tests take the
// parallel paths on small inputs. With one worker everything runs on the
// calling thread, in task order. Each worker starts on a CPU other
// than its maker's and is free to run on any the process may from then on.
#ifndef TABLAJOIN_WORKERS_H_
#define TABLAJOIN_WORKERS_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tablajoin {

// The workers a run has by default: the CPUs this process may run on
// (sched_getaffinity), fewer where a cgroup CPU quota (cpu.max) allows
// fewer; at least 1.
size_t DefaultWorkerCount();

// How many workers passes use; set before the first pass (the driver sets
// it from TABLAJOIN_THREADS). The threads themselves are made at the first
// pass that needs them, once.
void SetWorkerCount(size_t workers);
size_t WorkerCount();

// The fewest items for which a pass is worth more than one worker.
size_t ParallelThreshold();
void SetParallelThreshold(size_t items);

// How many parts a pass over `items` items splits into: 1 below the
// threshold, else a few per worker, so that parts of uneven size still
// spread evenly.
size_t PartCount(size_t items);

// Runs task(0) .. task(count - 1), each once, and returns when all are
// done. Where tasks throw, the exception of the lowest-numbered task that
// threw is rethrown once all have finished, so the caller sees what a run
// in task order would have shown first.
void RunTasks(size_t count, const std::function<void(size_t task)>& task);

// The tasks 0 .. count - 1 in an order in which the workers, each taking
// the next in turn, start far apart and each then goes on from where it
// is: 0, 4, 1, 5, 2, 6, 3, 7 for 8 tasks on 2 workers. For passes whose
// neighbouring tasks write neighbouring memory, which workers on
// neighbours at once would share: its pages' first touch, or the cache
// lines where one task's writes end and the next one's begin.
std::vector<size_t> FarApartOrder(size_t count);

// range(begin, end) over [0, n) in contiguous ranges, as many as
// PartCount(n * weight) but at most n, `weight` being the items of work per
// index; all on the calling thread below the threshold.
void ParallelFor(size_t n, const std::function<void(size_t begin, size_t end)>& range,
                 size_t weight = 1);

// Moves the calling worker, woken since it last called this, off a CPU
// that another worker is on, where a CPU of the run has none; cheap where
// nothing is wrong. Each task of a pass does so as it starts; a task that
// runs long and waits within, as a worker's share of the writing does,
// calls it between its steps.
void KeepWorkersApart();

// Waits on `wake` until ready(), as condition_variable::wait does, as a
// worker: while it sleeps its CPU counts as free, and it looks again
// where it is when it next calls KeepWorkersApart.
void WaitAsWorker(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& ready);

}  // namespace tablajoin

#endif  // TABLAJOIN_WORKERS_H_
