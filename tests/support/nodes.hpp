#pragma once
// A flow node for tests: its kind, id and settings; the rest as a default node.
#include <map>
#include <string>
#include <utility>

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

}  // namespace support
