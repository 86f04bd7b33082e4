#pragma once
// The one place where Kelmora starts threads. Three shapes of work need them:
//   - run_side_by_side: a few parts of one job at once, the caller waiting for all (sorting halves,
//     reading a file in halves, folding records for the search);
//   - Worker: one thread of its own that runs jobs in the order they were posted, each of which may be
//     asked to stop (the desktop program's synchronisation, hashing and site build; the journal file's
//     writer; the ledger's hashing beside the normalising), or one partner job beside its caller that
//     takes part of the caller's work until told to stop (try_post: the normaliser's helper);
//   - start_detached: a job nobody waits for, which may outlive its caller (the update check).
//
// Contract, the same for all three:
//   - When no thread can be started (std::system_error from the runtime), the work still runs: on the
//     calling thread, in turn. Nothing here reports "no thread" to the caller, except try_post, whose
//     caller then does the partner's share itself.
//   - Exceptions pass on: run_side_by_side rethrows the first one in task order after every task ended;
//     a Worker job or a detached job handles its own (one that escapes is dropped, the thread lives on).
//   - Whether splitting pays is the caller's decision through `worth_splitting` with a threshold the
//     caller takes as a parameter, so that tests can set it small and always exercise the parallel path.
//   - Threads get a name (at most 15 bytes shown on Linux) so that a debugger or `top -H` tells them apart.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

namespace kelmora::tasks {

// Runs every task and returns when all have ended: the first on the calling thread, the others on
// threads of their own (in turn on the calling thread where none can be started). Rethrows the first
// exception in task order once all have ended.
void run_side_by_side(std::span<const std::function<void()>> tasks);

template <class... F>
void run_side_by_side(F&&... parts) {
  const std::function<void()> list[] = {std::function<void()>(std::forward<F>(parts))...};
  run_side_by_side(std::span<const std::function<void()>>(list));
}

// Whether work of `count` items is worth splitting over two threads: at least `threshold` items and
// more than one processor. A threshold of 0 always splits (where there are two processors).
bool worth_splitting(std::size_t count, std::size_t threshold);

// The number of processors, at least 1.
unsigned processors();

// Names the calling thread for debuggers and process listings (cut to 15 bytes on Linux).
void name_this_thread(std::string_view name);

// Starts `job` on a thread nobody joins; the process does not wait for it at exit. Where no thread can
// be started, the job runs on the calling thread before this returns. An exception that escapes the job
// is dropped.
void start_detached(std::string name, std::function<void()> job);

// A thread of its own that runs posted jobs one after another in the order posted. Each job is handed
// a stop token; cancel() and the destructor request it, and a job looks at it where stopping is safe.
// The destructor drops jobs not yet started, asks the running one to stop and waits for it.
// Where no thread can be started, post() runs the job on the calling thread before it returns.
class Worker {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit Worker(std::string name);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  void post(Job job);
  // Posts `job` only where it can run on the worker's own thread; false, with the job dropped, where no
  // thread can be started. For a job that waits for its caller (a partner that takes part of the
  // caller's work until told to stop) and so cannot run in turn before post() returns: the caller then
  // does all of the work itself.
  bool try_post(Job job);
  // Asks the running job to stop and drops the ones not yet started. Jobs posted afterwards run as usual.
  void cancel();
  // Whether a job is running or waiting.
  bool busy() const;
  // Blocks until no job is running or waiting (a caller handing work over in turn, tests, benchmarks;
  // never on the window's thread while a job may post back to it and wait for an answer).
  void wait_until_idle() const;

 private:
  void run(std::stop_token stop);
  // Starts the thread unless it runs or could not be started; whether it runs. Called with mutex_ held.
  bool start_locked();

  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::deque<Job> queue_;
  std::stop_source current_;  // the running job's stop source
  bool running_ = false;
  bool start_failed_ = false;
  std::jthread thread_;  // last: started once everything it uses exists
};

}  // namespace kelmora::tasks
