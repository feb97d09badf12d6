// SPDX-License-Identifier: MIT
#pragma once

// Work on numbered items done by worker threads ahead of one thread that
// takes the results in order: the readers unpack packages on two threads
// while the calling thread writes their files one after the other.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrix {

// Calls produce(i) for every i below `count` on up to `threads` worker
// threads, and consume(i, result) on the calling thread in the order of i.
// A worker runs at most `ahead` items ahead of the one consumed, so that at
// most `ahead` results wait in memory besides those being made. What produce
// throws is thrown on the calling thread in its item's place; what consume
// throws ends the work: the workers finish the item in hand and stop, and
// the exception passes on once they have. When the system gives no thread,
// the calling thread does all the work itself, item by item.
template <typename Result>
void RunInOrder(size_t count, size_t threads, size_t ahead, const std::function<Result(size_t)>& produce,
                const std::function<void(size_t, Result&&)>& consume) {
  ahead = std::max<size_t>(ahead, 1);
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1));
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr failure;
    bool done = false;
  };
  std::mutex mutex;
  // Signals go only to a thread that waits for them, so that small items do
  // not cost a wake-up of every thread each.
  std::condition_variable ready;  // the consumer's item is done
  std::condition_variable room;   // a worker may take the next item
  std::vector<Slot> slots(ahead);
  size_t next = 0;      // the next item a worker takes
  size_t consumed = 0;  // the items consumed so far
  size_t workers_waiting = 0;
  bool consumer_waiting = false;
  bool ending = false;
  const auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!ending && next < count && next >= consumed + ahead) {
        ++workers_waiting;
        room.wait(lock);
        --workers_waiting;
      }
      if (ending || next >= count) return;
      const size_t item = next++;
      lock.unlock();
      Slot slot;
      try {
        slot.result.emplace(produce(item));
      } catch (...) {
        slot.failure = std::current_exception();
      }
      slot.done = true;
      lock.lock();
      slots[item % ahead] = std::move(slot);
      if (consumer_waiting && item == consumed) ready.notify_one();
    }
  };
  std::vector<std::thread> workers;
  // Stops the workers on every way out, also when consume throws.
  struct Joiner {
    std::mutex& mutex;
    std::condition_variable& room;
    bool& ending;
    std::vector<std::thread>& workers;
    ~Joiner() {
      {
        const std::lock_guard lock(mutex);
        ending = true;
      }
      room.notify_all();
      for (std::thread& worker : workers) worker.join();
    }
  } joiner{mutex, room, ending, workers};
  for (size_t i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // as many as the system gives; with none, the work is done here
    }
  }
  if (workers.empty()) {
    for (size_t item = 0; item < count; ++item) consume(item, produce(item));
    return;
  }
  for (size_t item = 0; item < count; ++item) {
    Slot slot;
    bool wake = false;
    {
      std::unique_lock lock(mutex);
      consumer_waiting = true;
      ready.wait(lock, [&] { return slots[item % ahead].done; });
      consumer_waiting = false;
      slot = std::move(slots[item % ahead]);
      slots[item % ahead] = Slot{};
      consumed = item + 1;
      wake = workers_waiting > 0;
    }
    if (wake) room.notify_one();
    if (slot.failure) std::rethrow_exception(slot.failure);
    consume(item, std::move(*slot.result));
  }
}

}  // namespace kestrix
