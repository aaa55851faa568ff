// The work budget of one statement: an optional deadline and an optional shared stop flag,
// consulted by the long-running loops at a bounded rate. Nothing in the system arms either, so
// unarmed ticks must stay nearly free: they cost two tests. One thread; only the flag may be set
// by another party.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/borrow_cell.h"

namespace mirelo {

// A time allowance: whole seconds plus nanoseconds.
struct Duration {
    uint64_t seconds = 0;
    uint32_t nanos = 0;
};

// A stop flag another party may set (non-zero means stop).
using StopFlag = std::shared_ptr<std::atomic<uint8_t>>;

class Budget {
  public:
    // Ticks between two checks of clock and flag; the check happens on the tick that finds the
    // countdown at zero, so every 4097th tick.
    static constexpr uint32_t kCheckInterval = 4096;

    // Arms the budget for one statement. A deadline past the clock's range saturates at its end,
    // so an enormous timeout means "never". The stop flag is left as it is.
    void start(std::optional<Duration> timeout);

    // One unit of work; true means stop. Once exhausted, every tick reports stop until start().
    bool tick() {
        if (exhausted)
            return true;
        if (!deadline) {
            auto flag = cancel.borrow();
            if (!*flag)
                return false;
            if (countdown > 0) {
                --countdown;
                return false;
            }
            countdown = kCheckInterval;
            return check_flag(*flag);
        }
        if (countdown > 0) {
            --countdown;
            return false;
        }
        countdown = kCheckInterval;
        return check_deadline();
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    BorrowCell<StopFlag> cancel;  // null: no flag
    uint32_t countdown = kCheckInterval;
    bool exhausted = false;

  private:
    bool check_flag(const StopFlag& flag);
    bool check_deadline();
};

}  // namespace mirelo
