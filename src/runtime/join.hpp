#pragma once
// Awaiting two tasks that run side by side on the main context.
#include <utility>

#include "runtime/async.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace internal {
template <class T>
Task<void> deliver(Task<T> task, Completion<T> done) {
    T value = co_await task;
    done.set(std::move(value));
}
}  // namespace internal

// Both results, once both tasks have finished. The tasks are roots of a scope
// inside this frame: cancelling the caller cancels both.
template <class A, class B>
Task<std::pair<A, B>> both(Task<A> a, Task<B> b) {
    Completion<A> done_a;
    Completion<B> done_b;
    TaskScope scope;
    scope.spawn(internal::deliver(std::move(a), done_a));
    scope.spawn(internal::deliver(std::move(b), done_b));
    A ra = co_await done_a.wait();
    B rb = co_await done_b.wait();
    std::pair<A, B> out(std::move(ra), std::move(rb));
    co_return out;
}

}  // namespace runtime
