/*
 * Builds the two fixed-shape step results: a nothing-to-do success and a text-only failure.
 */
#include "services/run/step_result.hpp"

namespace services::flow {

StepOutcome StepOutcome::nothing(std::string text) {
    StepOutcome o;
    // Copies before the move on the next line; swapping the two would leave summary holding a
    // moved-from string.
    o.summary = text;
    o.detail = std::move(text);
    o.nothing_to_do = true;
    return o;
}

StepFailure StepFailure::from(std::string text) {
    StepFailure f;
    f.message = std::move(text);
    return f;
}

}  // namespace services::flow
