#pragma once
// The review steps' fixture: a real repository with a bare origin, a second
// clone that pushes from elsewhere, and the fake gh/az.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "services/model/graph.hpp"
#include "services/run/review.hpp"
#include "support/support.hpp"

namespace review_fixture {

class ReviewSteps : public ::testing::Test {
protected:
    services::graph::RunState run_with(std::map<std::string, std::string> artifacts) {
        services::graph::RunState s;
        s.artifacts = std::move(artifacts);
        return s;
    }
    // Runs git in the second clone.
    void other_git(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = support::run_sync(argv, other.string());
        ASSERT_EQ(r.exit, 0) << r.err;
    }
    // A branch pushed from the second clone, starting at origin/main.
    void push_branch(const std::string& name, const std::map<std::string, std::string>& files) {
        other_git({"fetch", "-q", "origin"});
        other_git({"checkout", "-q", "-B", name, "origin/main"});
        for (const auto& [path, content] : files) support::write_file(other / path, content);
        other_git({"add", "-A"});
        other_git({"commit", "-q", "-m", "change on " + name});
        other_git({"push", "-q", "origin", name});
    }
    std::string current_branch() { return repo.git_out({"branch", "--show-current"}); }

    support::IsolatedEnv env;
    support::TempRepo repo;
    std::filesystem::path other = repo.clone("other");
    support::FakeCli cli{env.bin()};
};

// The names the review steps' tests share: `using namespace review_fixture::names;`.
namespace names {
namespace review = services::review;
namespace flow = services::flow;
namespace fs = std::filesystem;
using services::graph::RunState;
using support::run_task;
using Args = std::vector<std::string>;
using Artifacts = std::vector<std::pair<std::string, std::string>>;
using review_fixture::ReviewSteps;
}  // namespace names

}  // namespace review_fixture
