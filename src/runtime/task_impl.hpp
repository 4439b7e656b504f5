/*
 * Holds the template block_on for a task that returns a value. A wrapper task stores the awaited
 * result in an optional and then sets a flag. The main context runs until that flag is set or the
 * deadline passes.
 */
#pragma once
// Template parts of task.hpp.
#include <glib.h>

namespace runtime::internal {

void iterate_until(const bool& flag, unsigned timeout_ms, bool& timed_out);

}  // namespace runtime::internal

namespace runtime {

template <class T>
std::optional<T> block_on(Task<T> task, unsigned timeout_ms) {
    std::optional<T> out;
    bool finished = false;
    auto wrapper = [](Task<T> t, std::optional<T>& o, bool& f) -> Task<void> {
        o.emplace(co_await std::move(t));
        f = true;
    };
    TaskScope scope;
    scope.spawn(wrapper(std::move(task), out, finished));
    bool timed_out = false;
    internal::iterate_until(finished, timeout_ms, timed_out);
    if (!finished) scope.cancel_all();
    return out;
}

}  // namespace runtime
