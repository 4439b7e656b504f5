#pragma once
// One flow drawn as a layered graph in SVG: a box per step, rows by the
// longest dependency chain below each step, a curved edge from every
// dependency down to the step that waits for it. A click on a box reports
// the step's id; the view keeps no state of its own.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/model/flowdef.hpp"
#include "ui/ui.hpp"

namespace corvane::components::dag_view {

struct DagViewProps {
    services::flowdef::FlowDef flow;
    std::string selected;  // id of the selected step; empty: none
    ui::Callback<void(std::string)> on_select;

    bool operator==(const DagViewProps&) const = default;
};

// A step's box: its id, its level (0: no dependency in the flow) and the
// top-left corner of the box.
struct Placed {
    std::string id;
    std::size_t level = 0;
    double x = 0;
    double y = 0;

    bool operator==(const Placed&) const = default;
};

// The drawing of a flow (not the stored pane widths of the same name).
struct Layout {
    std::vector<Placed> placed;                              // rows top to bottom, left to right
    std::vector<std::pair<std::string, std::string>> edges;  // (dependency, waiting step)
    double width = 0;
    double height = 0;
};

inline constexpr double kBoxWidth = 168;
inline constexpr double kBoxHeight = 52;
inline constexpr double kGapX = 26;
inline constexpr double kGapY = 46;
inline constexpr double kMargin = 20;

// Level of every step id: the length of the longest dependency chain below
// it. Steps on a cycle keep rising until the pass limit (one pass per step).
std::map<std::string, std::size_t> layers(const services::flowdef::FlowDef& flow);

std::vector<std::pair<std::string, std::string>> edges_of(const services::flowdef::FlowDef& flow);
Layout layout(const services::flowdef::FlowDef& flow);

class DagView : public ui::ComponentOf<DagViewProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::dag_view
