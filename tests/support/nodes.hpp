#pragma once
// Flow nodes for tests: a node of a flow definition, and a node as the run
// sees it (its kind, id and settings; the rest as a default node).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/model/flowdef.hpp"
#include "services/model/graph.hpp"

namespace support {

inline services::graph::NodeSpec node(services::catalogue::StepKind kind, std::string id = "n",
                                      std::map<std::string, std::string> config = {}) {
    services::graph::NodeSpec s;
    s.id = std::move(id);
    s.kind = kind;
    s.config = std::move(config);
    return s;
}

// The catalogue's step `step` as node `id`, after `deps`.
inline services::flowdef::NodeDef node(std::string id, std::string step, std::vector<std::string> deps = {},
                                       std::map<std::string, std::string> config = {}) {
    services::flowdef::NodeDef n = services::flowdef::NodeDef::from_catalogue(std::move(id), std::move(step));
    n.deps = std::move(deps);
    n.config = std::move(config);
    return n;
}

}  // namespace support
