/*
 * Arms a statement's work budget and does the slow checks behind tick(), which counts down and
 * calls in here when it finds the count at zero. Either check latches exhausted, which start()
 * clears for the next statement.
 */
#include "runtime/budget.h"

namespace mirelo {

void Budget::start(std::optional<Duration> timeout) {
    if (timeout) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        // Headroom in whole seconds, computed in 128 bits so no product can overflow.
        const auto room =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
        const unsigned __int128 wanted =
            static_cast<unsigned __int128>(timeout->seconds) + 5;  // nanos may add up to 4.3 s
        // A non-positive room is tested first, since casting a negative one to unsigned would make
        // it look huge.
        if (room.count() <= 0 || wanted >= static_cast<unsigned __int128>(room.count())) {
            deadline = Clock::time_point::max();
        } else {
            deadline = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::seconds(timeout->seconds) +
                                 std::chrono::nanoseconds(timeout->nanos));
        }
    } else {
        deadline.reset();
    }
    countdown = kCheckInterval;
    exhausted = false;
}

bool Budget::check_flag(const StopFlag& flag) {
    if (flag && flag->load(std::memory_order_relaxed) != 0) {
        exhausted = true;
        return true;
    }
    return false;
}

// Requires a deadline, which is dereferenced here; tick() makes this call just when one is set.
bool Budget::check_deadline() {
    if (std::chrono::steady_clock::now() >= *deadline) {
        exhausted = true;
        return true;
    }
    auto flag = cancel.borrow();
    return check_flag(*flag);
}

}  // namespace mirelo
