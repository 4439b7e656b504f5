// The review steps' entry point hands each review kind to its step and
// refuses every other kind.
#include <gtest/gtest.h>

#include "services/run/review.hpp"
#include "services/run/review_fixture.hpp"
#include "support/support.hpp"

namespace review = services::review;
using services::catalogue::StepKind;
using services::graph::RunState;
using support::run_task;

namespace {

using review_fixture::ReviewSteps;

TEST_F(ReviewSteps, ExecuteServesOnlyTheReviewKinds) {
    for (auto k : {StepKind::Preflight, StepKind::Scan, StepKind::Commit, StepKind::OpenPr, StepKind::RunScript,
                   StepKind::RunRemote}) {
        auto r = run_task(review::execute(k, repo.dir(), {}, RunState{}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "step does not belong to this flow");
    }
    auto r = run_task(review::execute(StepKind::PrStatus, repo.dir(), {}, run_with({{"forge", "azure"}})));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().summary, "not available");
}

}  // namespace
