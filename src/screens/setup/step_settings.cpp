/*
 * Renders a step's configuration fields, SSH key picking and connection test, and stores what the
 * user enters into the node's `config` map. `settings_form` builds one field per catalogue
 * `ConfigField`, and every input writes through `set_setting`. The `identity` field also gets a
 * file picker and quick-pick buttons from the known identities. `connection_row` sets `testing`,
 * clears `test_result` and spawns `test_connection`, which runs `kTestCommand` on the host and
 * turns the answer into a result through `connection_result`. Both spawned tasks look the flow and
 * node up again when they finish, because the selection may have changed meanwhile.
 */
#include <glib.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "screens/setup/setup.hpp"
#include "services/clients/remote.hpp"

namespace corvane::screens::setup {

using services::catalogue::ConfigField;
using services::catalogue::StepInfo;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;

namespace {

// A missing key reads as an empty string, so an unset setting and an empty one look the same.
std::string setting(const NodeDef& n, const std::string& key) {
    auto it = n.config.find(key);
    return it == n.config.end() ? std::string() : it->second;
}

NodeDef* node_in(FlowDef& f, const std::string& id) {
    for (auto& n : f.node)
        if (n.id == id) return &n;
    return nullptr;
}

// True only while the flow exists and still contains a node with this id.
bool holds_step(const FlowBook& b, const std::string& flow_id, const std::string& node_id) {
    const FlowDef* f = b.get(flow_id);
    if (!f) return false;
    for (const auto& n : f->node)
        if (n.id == node_id) return true;
    return false;
}

}  // namespace

// On success every marker occurrence is removed and the rest is trimmed. For example,
// "corvane-ok\n" gives "host answered" and "corvane-ok v2" gives "host — v2". A failure shows the
// command's own text if it has any, else a generic message.
TestResult connection_result(const std::string& host, bool ok, const std::string& text) {
    if (ok) {
        std::string t = text;
        const std::string marker = "corvane-ok";
        // The search resumes at `at`, because the erase shifts the following text into that
        // position.
        for (auto at = t.find(marker); at != std::string::npos; at = t.find(marker, at)) t.erase(at, marker.size());
        t = base::text::trim(t);
        return t.empty() ? fmt::format("{} answered", host) : fmt::format("{} — {}", host, t);
    }
    if (!base::text::is_blank(text)) return runtime::err(text);
    return runtime::err(fmt::format("could not reach {}", host));
}

// Picking the public half of a key pair stores the private key's path:
// "/home/u/.ssh/id_ed25519.pub" becomes "/home/u/.ssh/id_ed25519" before `identity_setting`
// encodes it.
std::string private_key_path(const std::string& chosen) {
    std::string path = chosen;
    if (path.size() > 3 && path.ends_with(".pub")) path.resize(path.size() - 4);
    return services::remote::identity_setting(path);
}

// Creates the key if absent. Does nothing when the node is no longer in the selected flow.
void Setup::set_setting(const std::string& node_id, const std::string& key, const std::string& text) {
    edit_selected_flow([&](FlowDef& f) {
        if (NodeDef* n = node_in(f, node_id)) n->config[key] = text;
    });
}

ui::Element Setup::settings_form(const NodeDef& step, const StepInfo& entry) {
    std::vector<ui::Element> fields;
    fields.reserve(entry.config_fields.size());
    const std::vector<services::remote::Identity>& ids = identities.get();
    for (const ConfigField& f : entry.config_fields) {
        const std::string key(f.key);
        const std::string current = setting(step, key);
        // One input handler, shared by the textarea and the single-line input, keyed by node id
        // and setting key.
        auto store = ui::on_input([this, id = step.id, key](const ui::Event& e) { set_setting(id, key, e.value); });
        // The identity extras are chosen by the key name alone.
        const bool identity = key == "identity";

        ui::Element input;
        // A multiline field gets a textarea and no Browse button, even when it is the identity
        // field.
        if (f.multiline) {
            input = ui::textarea(
                {ui::attr("rows", "2"), ui::value(current), ui::placeholder(std::string(f.placeholder)), store});
        } else {
            input =
                ui::div({ui::cls("field-row")},
                        ui::input({ui::cls("field-grow"), ui::value(current),
                                   ui::placeholder(std::string(f.placeholder)), store}),
                        identity ? ui::button({ui::cls("btn"), ui::title("Pick a private key file — starts in ~/.ssh"),
                                               ui::on_click([this, id = step.id] { spawn(pick_key(id)); })},
                                              "Browse…")
                                 : ui::none());
        }

        ui::Element picks;
        // Quick-pick buttons appear only for the identity field and only when identities are
        // known.
        if (identity && !ids.empty()) {
            std::vector<ui::Element> buttons;
            buttons.reserve(ids.size());
            for (const auto& k : ids) {
                // Two names may read the same once decoded: the key is the lossless form.
                std::string value = services::remote::identity_setting(k.path);
                buttons.push_back(
                    ui::button({ui::key(value), ui::cls("identity-pick"), ui::type("button"),
                                ui::title(fmt::format("Use {}", k.label)),
                                ui::on_click([this, id = step.id, value] { set_setting(id, "identity", value); })},
                               k.label));
            }
            picks = ui::div({ui::cls("identity-picks")}, std::move(buttons));
        }

        // Required fields are only marked with " *" in the label; nothing here blocks an empty
        // value.
        fields.push_back(ui::label({ui::key(key), ui::cls("field")},
                                   ui::span({}, fmt::format("{}{}", f.label, f.required ? " *" : "")), std::move(input),
                                   std::move(picks), ui::p({ui::cls("field-note")}, f.help)));
    }
    return ui::fragment(std::move(fields));
}

// `testing` and `test_result` belong to the screen, not to one step. The captured `step` is a copy
// taken at render, so the test uses the settings as they were shown.
ui::Element Setup::connection_row(const NodeDef& step) {
    const bool busy = testing.get();
    const auto& result = test_result.get();
    ui::Element shown;
    if (result)
        shown = ui::div({ui::cls(result->ok() ? "probe probe-ok" : "probe probe-bad")},
                        result->ok() ? result->value() : result->error());
    return ui::fragment({
        ui::div({ui::cls("field-row")}, ui::button({ui::cls("btn"), ui::disabled(busy), ui::on_click([this, step] {
                                                        // The busy flag and the cleared result take effect
                                                        // before the task starts, so the button is disabled
                                                        // and any old result disappears at once.
                                                        testing.set(true);
                                                        test_result.set(std::nullopt);
                                                        // The flow id is taken at click time, so the task
                                                        // can later check that this step still exists in
                                                        // that flow.
                                                        spawn(test_connection(selected_flow.peek(), step));
                                                    })},
                                                   busy ? "Testing…" : "Test connection")),
        std::move(shown),
    });
}

// The picker starts in `~/.ssh` when a home directory is known, else with no start folder.
// Cancelling changes nothing.
runtime::Task<void> Setup::pick_key(std::string node_id) {
    std::string start;
    if (const char* home = g_get_home_dir(); home && *home) start = (std::filesystem::path(home) / ".ssh").string();
    std::string title = "Pick a private key";
    auto picked = co_await ui::pick_file(std::move(title), std::move(start));
    if (!picked) co_return;
    const std::string path = private_key_path(*picked);
    // The flow selected now, not when the button was pressed.
    const std::string flow_id = selected_flow.peek();
    // The write goes through `book.update`, and the book is saved even when the flow or node has
    // gone and nothing changed.
    book.update([&](FlowBook& b) {
        if (FlowDef* f = b.get(flow_id))
            if (NodeDef* n = node_in(*f, node_id)) n->config["identity"] = path;
    });
    book.peek().save();
}

// A blank host gives "No host set" without contacting anything. An unset port or identity is
// passed on as an empty string.
runtime::Task<void> Setup::test_connection(std::string flow_id, NodeDef step) {
    const std::string host = setting(step, "host");
    TestResult result = runtime::err("No host set");
    if (!base::text::is_blank(host)) {
        std::string port = setting(step, "port"), identity = setting(step, "identity"), command = kTestCommand;
        auto answer = co_await services::remote::run(host, std::move(port), std::move(identity), std::move(command));
        result = connection_result(host, answer.ok, answer.text);
    }
    // A step deleted meanwhile (or its flow) gets no result: it would show on
    // whatever step is on screen now.
    if (holds_step(book.peek(), flow_id, step.id)) test_result.set(std::move(result));
    // Cleared on every path, including when the result is dropped.
    testing.set(false);
}

}  // namespace corvane::screens::setup
