// The one place threads start: side-by-side parts, the worker's order and cancelling, detached jobs.
#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelmora::tasks {
namespace {

TEST(Tasks, SideBySideRunsEveryPartOnItsOwnThreadAndPassesTheFirstErrorOnAfterAll) {
  std::vector<std::thread::id> ids(3);
  run_side_by_side([&] { ids[0] = std::this_thread::get_id(); }, [&] { ids[1] = std::this_thread::get_id(); },
                   [&] { ids[2] = std::this_thread::get_id(); });
  EXPECT_EQ(ids[0], std::this_thread::get_id());  // the first part runs on the caller's thread
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[1]);

  std::atomic<int> finished = 0;
  try {
    run_side_by_side([&] { ++finished; }, [&]() -> void { throw std::runtime_error("second"); },
                     [&]() -> void {
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       ++finished;
                       throw std::runtime_error("third");
                     });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "second");  // the first in task order, not in time
  }
  EXPECT_EQ(finished, 2);  // and only once every part had ended
}

TEST(Tasks, SplittingFollowsTheCallersThreshold) {
  EXPECT_FALSE(worth_splitting(9, 10));
  EXPECT_EQ(worth_splitting(10, 10), processors() > 1);
  EXPECT_EQ(worth_splitting(0, 0), processors() > 1);
  EXPECT_GE(processors(), 1u);
}

TEST(Tasks, WorkerRunsJobsInTurnInPostedOrderOffTheCallersThread) {
  Worker worker("test worker");
  std::vector<int> order;  // touched by the worker only, read after wait_until_idle
  std::thread::id where;
  for (int i = 0; i < 50; ++i) {
    worker.post([&, i](std::stop_token) {
      order.push_back(i);
      where = std::this_thread::get_id();
    });
  }
  worker.post([](std::stop_token) { throw std::runtime_error("escapes"); });  // the thread lives on
  worker.post([&](std::stop_token) { order.push_back(50); });
  worker.wait_until_idle();
  EXPECT_FALSE(worker.busy());
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(Tasks, CancelStopsTheRunningJobAndDropsTheWaitingOnes) {
  Worker worker("test worker");
  std::promise<void> started;
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> dropped_ran = false;
  worker.post([&](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = true;
  });
  worker.post([&](std::stop_token) { dropped_ran = true; });
  started.get_future().wait();
  EXPECT_TRUE(worker.busy());
  worker.cancel();
  worker.wait_until_idle();
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(dropped_ran);

  // Later jobs run as usual, with a token nobody has asked to stop.
  std::atomic<bool> later_stopped = true;
  worker.post([&](std::stop_token stop) { later_stopped = stop.stop_requested(); });
  worker.wait_until_idle();
  EXPECT_FALSE(later_stopped);
}

TEST(Tasks, DestroyingTheWorkerStopsTheRunningJobAndWaitsForIt) {
  std::atomic<bool> ended = false;
  {
    Worker worker("test worker");
    std::promise<void> started;
    worker.post([&](std::stop_token stop) {
      started.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(ended);
}

// A partner waits for its caller's work, so it must never run in turn inside try_post (that would
// hang here); where it can start, it runs beside the caller until its work is done.
TEST(Tasks, APartnerWorksBesideItsCaller) {
  Worker worker("test partner");
  std::promise<void> handed_over;
  auto work = handed_over.get_future();
  std::atomic<bool> done = false;
  ASSERT_TRUE(worker.try_post([&](std::stop_token) {
    work.wait();
    done = true;
  }));
  EXPECT_FALSE(done);
  handed_over.set_value();
  worker.wait_until_idle();
  EXPECT_TRUE(done);
}

TEST(Tasks, DetachedJobRunsOnAThreadOfItsOwn) {
  std::promise<std::thread::id> where;
  auto answer = where.get_future();
  start_detached("test detached", [&] { where.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(answer.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kelmora::tasks
