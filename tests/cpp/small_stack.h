// Runs a test body on a thread with a small fixed stack, so that a pass recurring once per
// element of a long chain fails here instead of passing on the main thread's large stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace mirelo::small_stack {

inline constexpr std::size_t kStackBytes = std::size_t(1) << 20;

inline void run(const std::function<void()>& body, std::size_t stack_bytes = kStackBytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("cannot start a small-stack thread");
    pthread_join(thread, nullptr);
}

}  // namespace mirelo::small_stack
