#pragma once
// The forge of every probed repository, as its last probe recorded it.

#include <string>

#include "services/clients/forge.hpp"
#include "services/run/driver.hpp"

namespace corvane::screens::workspace {

// A view of the statuses rather than a copy: the window renders once per
// probe result, and copying every repository's entry each time made a
// refresh grow with the square of the repositories.
class ForgeMap {
public:
    ForgeMap() = default;
    explicit ForgeMap(const services::driver::StatusMap& statuses) : statuses_(&statuses) {}

    // Null while the repository has no probe result.
    const services::forge::Forge* find(const std::string& path) const {
        if (!statuses_) return nullptr;
        auto it = statuses_->find(path);
        return it == statuses_->end() ? nullptr : &it->second.forge;
    }

private:
    const services::driver::StatusMap* statuses_ = nullptr;
};

}  // namespace corvane::screens::workspace
