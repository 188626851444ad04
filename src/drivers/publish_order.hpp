// Keeps a driver's work in the order it was handed out when some of it runs
// on the caller's thread and some later on the runtime. The calling thread's
// road is taken only while none of the driver's lazy futures is still to
// run, and the lazy futures run one after another in the order they were
// made, whichever awaitables carry them.
#pragma once

#include "drivers/driver.hpp"
#include "runtime/condition.hpp"

#include <cstdint>
#include <memory>
#include <set>

namespace kestrel {

class PublishOrder {
 public:
  // No lazy future handed out through track() is still to run.
  bool clear() const {
    std::lock_guard lock(line_->cond.mutex());
    return line_->next == line_->finished;
  }

  // f, run once every future tracked before it has ended or been dropped.
  DriverFuture track(DriverFuture f) {
    std::uint64_t number;
    {
      std::lock_guard lock(line_->cond.mutex());
      number = line_->next++;
    }
    return run(Turn(line_, number), std::move(f));
  }

 private:
  struct Line {
    mutable runtime::Condition cond;
    std::uint64_t next = 0;      // guarded by cond's mutex, as the rest
    std::uint64_t finished = 0;  // every future numbered below has ended
    std::set<std::uint64_t> ended_early;

    // Future number has ended or was dropped. Mutex held; true when the
    // next in line may go.
    bool end(std::uint64_t number) {
      if (number != finished) {
        ended_early.insert(number);
        return false;
      }
      ++finished;
      while (!ended_early.empty() && *ended_early.begin() == finished) {
        ended_early.erase(ended_early.begin());
        ++finished;
      }
      return true;
    }
  };

  // A future's place in line, given up when the future ends, however.
  class Turn {
   public:
    Turn(std::shared_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
    Turn(Turn&& o) noexcept : line_(std::move(o.line_)), number_(o.number_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (!line_) return;
      bool moved;
      {
        std::lock_guard lock(line_->cond.mutex());
        moved = line_->end(number_);
      }
      if (moved) line_->cond.notify_all();
    }

    runtime::task<void> wait() {
      auto line = line_;
      auto number = number_;
      co_await line->cond.wait([&] { return line->finished == number; });
    }

   private:
    std::shared_ptr<Line> line_;
    std::uint64_t number_;
  };

  static DriverFuture run(Turn turn, DriverFuture f) {
    Turn mine = std::move(turn);
    co_await mine.wait();
    co_await std::move(f);
  }

  std::shared_ptr<Line> line_ = std::make_shared<Line>();
};

}  // namespace kestrel
