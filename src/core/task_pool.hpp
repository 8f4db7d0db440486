// The task runtime: asynchronous command bodies and spawned tasks run on
// worker threads, long SQLite and file work on a separate blocking pool.
// Both pools grow on demand and keep idle threads for a while, so nothing
// limits how many tasks run at once and a task that waits never starves
// another. An exception thrown by a task ends that task only (it is logged).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace zoq::core::rt {

void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> task);

// Ends both pools at exit: waits for the queued and running tasks (and those
// they submit meanwhile), then joins every thread. Tasks submitted afterwards
// run on the caller's thread. Call before the program's statics are destroyed.
void stop();

// Starts f on the blocking pool; its value, or its exception, comes through
// the future.
template <class F>
auto start_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());  // rethrown to the waiting caller
        }
    });
    return future;
}

// Runs f on the blocking pool and waits for its value; an exception of f is
// thrown here.
template <class F>
auto run_blocking(F f) -> std::invoke_result_t<F> {
    return start_blocking(std::move(f)).get();
}

}  // namespace zoq::core::rt
