// Asynchronous mutex and read-write lock for state held across suspension
// points. try_* never waits: the driver operations called from host threads
// only ever try.
#pragma once

#include "runtime/condition.hpp"

namespace kestrel::runtime {

// Read-write lock that prefers writers: a waiting writer holds back new readers, so a steady
// stream of them cannot starve it. The counters are guarded by the condition's mutex, which is
// held for short steps and not across a suspension. Guards keep a plain pointer, so the lock must
// outlive them.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      // Gives up the lock held so far, so a guard never holds two.
      release();
      l_ = std::exchange(o.l_, nullptr);
      return *this;
    }
    ~ReadGuard() { release(); }
    explicit operator bool() const { return l_ != nullptr; }
    void release() {
      // The pointer is cleared before unlocking, so a second release or the destructor does
      // nothing.
      if (l_) std::exchange(l_, nullptr)->unlock_shared();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      release();
      l_ = std::exchange(o.l_, nullptr);
      return *this;
    }
    ~WriteGuard() { release(); }
    explicit operator bool() const { return l_ != nullptr; }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  // A task that already holds a read guard must not wait for another: if a writer queues in
  // between, each waits for the other.
  task<ReadGuard> read() {
    co_await cond_.wait([this] {
      if (writer_ || writers_waiting_ > 0) return false;
      // Counted inside the predicate, under the mutex, so no writer can get in between the check
      // and the claim.
      ++readers_;
      return true;
    });
    co_return ReadGuard(this);
  }

  task<WriteGuard> write() {
    {
      std::lock_guard lock(cond_.mutex());
      ++writers_waiting_;
    }
    // Withdraws the waiting mark on success and on cancellation alike. Without it a cancelled
    // writer would shut readers out for good; the notification wakes those it held back.
    struct Leave {
      AsyncRwLock* l;
      ~Leave() {
        {
          std::lock_guard lock(l->cond_.mutex());
          --l->writers_waiting_;
        }
        // Comes after the inner block because notify_all locks the same non-recursive mutex.
        l->cond_.notify_all();
      }
    } leave{this};
    co_await cond_.wait([this] {
      if (writer_ || readers_ > 0) return false;
      writer_ = true;
      return true;
    });
    co_return WriteGuard(this);
  }

  ReadGuard try_read() {
    std::lock_guard lock(cond_.mutex());
    if (writer_ || writers_waiting_ > 0) return {};
    ++readers_;
    return ReadGuard(this);
  }

  WriteGuard try_write() {
    std::lock_guard lock(cond_.mutex());
    // Waiting writers are not considered, so this can overtake them.
    if (writer_ || readers_ > 0) return {};
    writer_ = true;
    return WriteGuard(this);
  }

 private:
  void unlock_shared() {
    {
      std::lock_guard lock(cond_.mutex());
      --readers_;
    }
    cond_.notify_all();
  }
  void unlock() {
    {
      std::lock_guard lock(cond_.mutex());
      writer_ = false;
    }
    cond_.notify_all();
  }

  Condition cond_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
};

// Exclusive-only lock; the same machinery with every holder a writer.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;
  task<Guard> lock() { return lock_.write(); }
  Guard try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

// A value behind an asynchronous read-write lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  AsyncRwLock& lock() { return lock_; }
  // Access only while holding a guard of lock().
  T& value() { return value_; }

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace kestrel::runtime
