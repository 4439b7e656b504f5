/*
 * Gives the setup-screen tests a gtest fixture and query helpers. Each test gets an isolated data
 * folder and a headless Harness. mount optionally writes a book to flows.toml, then mounts the
 * Setup screen with an on_close callback that counts into closed. The other helpers find rendered
 * nodes by CSS selector and text, or parse flows.toml straight from the data folder. Tests call
 * mount before any lookup, since every query searches only what the harness has mounted.
 */
#pragma once
// The flow editor mounted headless over a flow book of the test's own data
// folder, with a look at what reached flows.toml.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "screens/setup/setup.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace setup_test {

using corvane::screens::setup::SetupProps;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using ui::testing::Harness;
using ui::testing::Node;

using support::node;

// The steps default to none and are moved into the flow's node list.
inline FlowDef flow(std::string id, std::string label, std::vector<NodeDef> nodes = {}) {
    FlowDef f;
    f.id = std::move(id);
    f.label = std::move(label);
    f.node = std::move(nodes);
    return f;
}

class SetupScreen : public ::testing::Test {
protected:
    // Clears the picker stub so one test's stub cannot carry into the next.
    void TearDown() override { ui::testing::set_picker_stub(nullptr); }

    // Stores `book` as flows.toml first (nothing: the file stays absent).
    Harness& mount(std::optional<FlowBook> book = std::nullopt) {
        if (book) book->save();
        SetupProps p;
        p.on_close = [this] { ++closed; };
        h.mount<corvane::screens::setup::Setup>(std::move(p));
        return h;
    }

    std::string flows_path() const { return (services::store::data_dir() / "flows.toml").string(); }
    // The book as flows.toml holds it now (not through load's fallback).
    FlowBook on_disk() const {
        auto parsed = services::flowdef::parse_toml(support::read_file(flows_path()));
        EXPECT_TRUE(parsed) << "flows.toml does not read back";
        // When the file does not parse, the failure is recorded and an empty book is returned so
        // the test can go on.
        return parsed ? *parsed : FlowBook{};
    }
    std::vector<std::string> disk_ids() const {
        std::vector<std::string> out;
        for (const auto& f : on_disk().flow) out.push_back(f.id);
        return out;
    }

    Node button(const std::string& label, const std::string& within = "") {
        // A non-empty within scopes the search as a descendant selector. The first button whose
        // text matches exactly wins; if none matches, the test fails and a null Node is returned.
        for (auto n : h.select(within.empty() ? "button" : within + " button"))
            if (n.text() == label) return n;
        ADD_FAILURE() << "no button " << label;
        return {};
    }
    Node row(const std::string& label) {
        for (auto n : h.select(".sidebar-row"))
            if (n.children().size() > 1 && n.children()[1].text() == label) return n;
        return {};
    }
    std::vector<std::string> row_labels() {
        std::vector<std::string> out;
        for (auto n : h.select(".sidebar-list .sidebar-label")) out.push_back(n.text());
        return out;
    }
    std::string flow_name() {
        auto n = h.first("input.flow-name");
        return n ? n.value() : "<no flow>";
    }
    // The text of every step box of the graph.
    std::vector<std::string> graph_titles() {
        std::vector<std::string> out;
        for (auto n : h.select(".dag-title")) out.push_back(n.text());
        return out;
    }
    Node graph_node(const std::string& title) {
        // A step's title is child 1; select_step clicks child 0.
        for (auto g : h.select("g.dag-node"))
            if (g.children().size() > 1 && g.children()[1].text() == title) return g;
        return {};
    }
    void select_step(const std::string& title) {
        auto g = graph_node(title);
        // ASSERT_TRUE in a void helper ends only this helper, not the calling test.
        ASSERT_TRUE(g) << "no step " << title;
        h.click(g.children()[0]);
    }
    std::string head_id() {
        auto n = h.first(".editor-head span");
        return n ? n.text() : "";
    }

    // Declared before h, so the environment is set up before the harness and torn down after it.
    support::IsolatedEnv env;
    Harness h;
    int closed = 0;
};

}  // namespace setup_test
