#pragma once
// The main window's long work (a refresh's synchronisation, hashing files, the site build, exports) on
// a thread of its own, with its outcome handed back on the window's thread, so that the window keeps
// painting and taking input meanwhile.
//
// Contract:
//   - start() posts a job to one tasks::Worker; jobs run one after another in the order started. A job
//     runs on the worker's thread and never touches a widget: it works on the values it was given (or on
//     data its owner promises not to change until the outcome arrived) and returns a result.
//   - The outcome arrives through the event loop of the thread that created this object (the window's):
//     `done` with the result, or `failed` with the exception that left the job, and then `settled` (set
//     once, for every job). Only while this object exists (a QPointer guards every delivery).
//   - cancel() asks every job started and not yet delivered to stop, through the stop token it was
//     handed. A cancelled job hands back nothing: neither its result nor its exception, only `settled`.
//     A job that does not look at the token runs to its end, and its result is dropped.
//   - The destructor cancels and waits for the running job: a job may read what its owner holds (the
//     record list on screen), so the owner destroys this object before anything a job may read.
//   - chore() runs something on the worker's thread after the jobs started before it, with no outcome:
//     freeing a replaced list of a million records costs the window nothing there.
//   - Progress: a job may report how far it got (done of total) through the Progress it is handed; the
//     window reads it whenever it likes. A total of 0 means no figure is known.
//   - wait() runs the event loop until every job started has ended and its outcome was delivered (tests
//     and benchmarks; never from within a delivery).
#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/tasks.hpp"

namespace kelmora::app {

// How far a job got; written by the job, read by the window at any time.
class Progress {
 public:
  void set(std::uint64_t done, std::uint64_t total) {
    total_.store(total, std::memory_order_relaxed);
    done_.store(done, std::memory_order_relaxed);
  }
  // Thousandths done, or -1 while no figure is known.
  int permille() const;
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
};

// The text of a failure for a box or the status line: what() of a std::exception, otherwise
// "unbekannter Fehler".
std::string failure_text(const std::exception_ptr& error);

class BackgroundWork : public QObject {
 public:
  // `thread_name`: the worker thread's name (at most 15 bytes show on Linux).
  explicit BackgroundWork(std::string thread_name, QObject* parent = nullptr);
  ~BackgroundWork() override;

  // Runs `job(stop_token, Progress&)` on the worker; its result goes to `done(Result&&)`, an exception
  // to `failed(std::exception_ptr)`, both on this object's thread.
  template <typename Job, typename Done, typename Failed>
  void start(Job job, Done done, Failed failed);

  void chore(std::function<void()> chore);
  void cancel();
  // Whether a job was started whose outcome has not been delivered yet.
  bool busy() const { return pending_ > 0; }
  const Progress& progress() const { return *progress_; }
  void wait();
  // Runs after each job's outcome (also a cancelled or failed one's).
  void set_settled(std::function<void()> settled) { settled_ = std::move(settled); }

 private:
  // What a job hands back: the call to make on this object's thread (empty: nothing).
  using Outcome = std::function<void()>;
  void post(std::function<Outcome(std::stop_token, Progress&)> job);
  void deliver(const std::shared_ptr<std::stop_source>& stop, Outcome outcome);

  int pending_ = 0;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::vector<std::shared_ptr<std::stop_source>> stops_;  // of the jobs not yet delivered
  std::function<void()> settled_;
  tasks::Worker worker_;  // last: its end waits for the running job, which may still deliver
};

template <typename Job, typename Done, typename Failed>
void BackgroundWork::start(Job job, Done done, Failed failed) {
  // std::function wants copyable parts; the result travels in a shared_ptr, moved out once.
  post([job = std::move(job), done = std::move(done), failed = std::move(failed)](
           std::stop_token stop, Progress& progress) mutable -> Outcome {
    try {
      using Result = decltype(job(stop, progress));
      auto result = std::make_shared<Result>(job(stop, progress));
      return [done, result]() mutable { done(std::move(*result)); };
    } catch (...) {
      return [failed, error = std::current_exception()]() mutable { failed(error); };
    }
  });
}

}  // namespace kelmora::app
