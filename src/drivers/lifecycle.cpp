// Numbered runs under one mutex, and a process-wide table of the addresses
// that ending runs still hold, which a start waits on before it binds.
#include "drivers/lifecycle.hpp"

#include "runtime/condition.hpp"
#include "runtime/select.hpp"

#include <unordered_map>

namespace kestrel {

namespace detail {

struct RunState {
  explicit RunState(std::uint64_t n) : number(n) {}
  ~RunState();
  const std::uint64_t number;
  // Guarded by the address table's mutex.
  std::string address;  // what its listener holds; empty: nothing
  bool ending = false;  // counted in the table
  bool released = false;
};

}  // namespace detail

namespace {

// Addresses held by runs that were told to end and have not yet closed
// their listener, with how many hold each.
class EndingAddresses {
 public:
  void hold(detail::RunState& run, std::string address) {
    std::lock_guard lock(cond_.mutex());
    if (!run.released) run.address = std::move(address);
  }

  void ending(detail::RunState& run) {
    {
      std::lock_guard lock(cond_.mutex());
      if (run.address.empty() || run.ending || run.released) return;
      run.ending = true;
      ++counts_[run.address];
    }
  }

  void release(detail::RunState& run) {
    {
      std::lock_guard lock(cond_.mutex());
      if (run.released) return;
      run.released = true;
      if (run.ending && --counts_[run.address] == 0) counts_.erase(run.address);
    }
    cond_.notify_all();
  }

  // True once no ending run holds the address; false after the limit.
  runtime::task<bool> wait_free(std::string address, std::chrono::steady_clock::duration limit) {
    auto free = [this, address] { return !counts_.contains(address); };
    {
      std::lock_guard lock(cond_.mutex());
      if (free()) co_return true;
    }
    auto released = runtime::within(cond_.wait(free), limit);
    co_return co_await std::move(released);
  }

 private:
  runtime::Condition cond_;
  std::unordered_map<std::string, std::size_t> counts_;  // guarded by cond_'s mutex
};

// Never destroyed: runs may end while the process exits.
EndingAddresses& ending_addresses() {
  static auto* table = new EndingAddresses();
  return *table;
}

}  // namespace

detail::RunState::~RunState() { ending_addresses().release(*this); }

// --- Run -------------------------------------------------------------------------

Run::Run(std::shared_ptr<Lifecycle> life, std::shared_ptr<detail::RunState> state)
    : life_(std::move(life)), state_(std::move(state)) {}

std::uint64_t Run::number() const { return state_->number; }

runtime::task<runtime::AsyncMutex::Guard> Run::take_turn(std::string address) {
  auto turn = co_await life_->turns_.lock();
  co_await ending_addresses().wait_free(std::move(address), kReleaseWait);
  co_return turn;
}

std::optional<runtime::SignalReceiver> Run::arm(std::string address) {
  const std::uint64_t n = state_->number;
  runtime::SignalSender previous;
  std::shared_ptr<detail::RunState> previous_run;
  auto [sender, receiver] = runtime::make_signal();
  {
    std::lock_guard lock(life_->mutex_);
    if (life_->discarded_ || n <= life_->stopped_upto_ || n < life_->armed_number_) return std::nullopt;
    previous = std::exchange(life_->armed_, std::move(sender));
    previous_run = std::exchange(life_->armed_run_, state_);
    life_->armed_number_ = n;
    life_->running_.store(n);
  }
  if (!address.empty()) ending_addresses().hold(*state_, std::move(address));
  if (previous_run) ending_addresses().ending(*previous_run);
  return std::move(receiver);  // `previous` goes here, which ends its run
}

bool Run::current() const {
  std::lock_guard lock(life_->mutex_);
  const std::uint64_t n = state_->number;
  return !life_->discarded_ && n == life_->latest_ && n > life_->stopped_upto_;
}

void Run::ended() {
  std::uint64_t n = state_->number;
  life_->running_.compare_exchange_strong(n, 0);
}

void Run::released() { ending_addresses().release(*state_); }

runtime::task<void> Run::set_error(std::optional<std::string> text) {
  // A loop that a later start replaced no longer speaks for the driver.
  bool superseded;
  {
    std::lock_guard lock(life_->mutex_);
    superseded = state_->number != life_->latest_;
  }
  if (!superseded) co_await life_->set_error(std::move(text));
}

// --- Lifecycle -------------------------------------------------------------------

std::shared_ptr<Lifecycle> Lifecycle::create() { return std::shared_ptr<Lifecycle>(new Lifecycle()); }

Run Lifecycle::begin(bool running_now) {
  std::uint64_t n;
  {
    std::lock_guard lock(mutex_);
    n = ++latest_;
    if (running_now) running_.store(n);
  }
  return Run(shared_from_this(), std::make_shared<detail::RunState>(n));
}

void Lifecycle::end_armed(bool discard) {
  runtime::SignalSender armed;
  std::shared_ptr<detail::RunState> run;
  {
    std::lock_guard lock(mutex_);
    if (discard) discarded_ = true;
    stopped_upto_ = latest_;
    running_.store(0);
    armed = std::move(armed_);
    run = std::move(armed_run_);
  }
  // Counted as ending before its signal fires, so that a start made right
  // after this returns already waits for it.
  if (run) ending_addresses().ending(*run);
  if (armed) armed.send(runtime::Unit{});
}

void Lifecycle::stop() { end_armed(false); }

void Lifecycle::discard() { end_armed(true); }

std::string Lifecycle::status() {
  if (error_message()) return kStatusError;
  return running() ? kStatusRunning : kStatusStopped;
}

std::optional<std::string> Lifecycle::error_message() {
  auto guard = error_.lock().try_read();
  if (!guard) return std::nullopt;
  return error_.value();
}

runtime::task<void> Lifecycle::set_error(std::optional<std::string> text) {
  auto self = shared_from_this();
  auto guard = co_await error_.lock().write();
  error_.value() = std::move(text);
}

}  // namespace kestrel
