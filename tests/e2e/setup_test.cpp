// The flow editor in the real program: opened from the welcome screen,
// flows made, wired, renamed, copied, deleted and restored, a key picked in
// the GTK file dialog, and a server step's connection tested against the
// loopback sshd. Runs under `xvfb-run -a dbus-run-session --`; skipped
// without a display.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "services/model/flowdef.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using services::flowdef::FlowBook;

namespace {

// Fixture for the flow editor tests: arrange sets up the desktop and shell the program will see,
// and the helpers below read and drive the page through scripts, with flows.toml on disk as the
// second witness of every edit.
class Editor : public e2e::WindowTest {
protected:
    void arrange() override {
        // Makes the GTK file chooser open in the working directory instead of its recent-files
        // view, so the key-picking dialog starts from a known place.
        support::sh("gsettings set org.gtk.Settings.FileChooser startup-mode cwd");
        // A login shell that keeps the test's PATH (a real one may reset it),
        // so the program finds the test's ssh.
        auto shell = env.root() / "login-sh";
        // Whatever flag comes first, only the second argument is run, by a plain sh that reads no
        // profile and so leaves PATH as the test set it.
        support::write_file(shell, "#!/bin/sh\nexec /bin/sh -c \"$2\"\n");
        fs::permissions(shell, fs::perms::owner_all);
        // The program takes this script as the user's login shell from SHELL.
        env.set("SHELL", shell.string());
    }

    void open_editor() {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(driver->wait_for(".welcome", 30000)) << driver->last_error();
        // The welcome screen's "Setup" button swaps the window to the editor, which the topbar
        // brand then confirms.
        ASSERT_NO_FATAL_FAILURE(click_text(".welcome-actions .btn", "Setup"));
        ASSERT_TRUE(driver->wait_for(".topbar-brand", 10000));
        ASSERT_EQ(text_of(".topbar-brand"), "Setup");
    }

    // The selector goes in as arguments[0] rather than being spliced into the script, so quotes in
    // it need no escaping.
    std::size_t count(const std::string& css) {
        return js("return document.querySelectorAll(arguments[0]).length;", json::array({css})).get<std::size_t>();
    }
    std::vector<std::string> texts(const std::string& css) {
        return js("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);",
                  json::array({css}))
            .get<std::vector<std::string>>();
    }
    // A step box of the graph, by its title (the rectangle takes the click).
    void click_step(const std::string& title) {
        // Titles and rectangles are paired by index, so both queries must list the nodes in the
        // same document order; the loop stops at the shorter list.
        auto titles = texts("g.dag-node .dag-title");
        auto rects = driver->find_all("g.dag-node rect");
        for (std::size_t i = 0; i < titles.size() && i < rects.size(); ++i)
            if (titles[i] == title) {
                // Only the first step with a matching title is clicked; a title that appears twice
                // can never reach the second box.
                ASSERT_TRUE(driver->click(rects[i])) << driver->last_error();
                return;
            }
        FAIL() << "no step " << title;
    }
    void add_step(const std::string& title) {
        // The catalogue is opened only when it is not already showing, so a second call does not
        // toggle it shut.
        if (count(".catalogue") == 0) {
            ASSERT_NO_FATAL_FAILURE(click_text(".editor .btn-primary", "Add a step"));
        }
        ASSERT_TRUE(driver->wait_for(".catalogue"));
        ASSERT_NO_FATAL_FAILURE(click_text(".cat-item .cat-title", title));
        // The catalogue closing is the sign that the pick was taken and the step added.
        ASSERT_TRUE(driver->wait_until("return !document.querySelector('.catalogue');"));
    }
    void type_setting(const std::string& caption, const std::string& text) {
        // Finds the field whose caption element's text equals the caption exactly, and returns its
        // input or textarea to the driver as an element reference.
        auto e =
            js("for (const l of document.querySelectorAll('.editor label.field'))"
               "  if (l.firstElementChild.textContent === arguments[0]) return l.querySelector('input, textarea');"
               "return null;",
               json::array({caption}));
        ASSERT_TRUE(e.is_object()) << caption;
        // An element reference arrives as a one-member object, and the value of that member is the
        // id the driver's other calls take.
        std::string id = e.begin().value().get<std::string>();
        // Cleared first so the typed text replaces the field's value instead of being appended to
        // it.
        driver->clear(id);
        ASSERT_TRUE(driver->send_keys(id, text)) << driver->last_error();
    }
    std::string setting_value(const std::string& caption) {
        auto v = js(
            "for (const l of document.querySelectorAll('.editor label.field'))"
            "  if (l.firstElementChild.textContent === arguments[0]) return l.querySelector('input, textarea').value;"
            "return null;",
            json::array({caption}));
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    fs::path flows_toml() const { return env.data_home() / "corvane" / "flows.toml"; }
    // Empty when parse_toml does not accept the file's text.
    std::optional<FlowBook> on_disk() const { return services::flowdef::parse_toml(support::read_file(flows_toml())); }
    // Waits until flows.toml reads back and `pred` holds for it.
    bool disk_becomes(const std::function<bool(const FlowBook&)>& pred) {
        // Polls for up to 10 s; a file that is absent or does not parse counts as not yet, so a
        // write caught halfway does not fail the test.
        return support::wait_until(
            [&] {
                auto b = on_disk();
                return b && pred(*b);
            },
            10000);
    }
};

}  // namespace

// Starts from the two shipped flows and ends back at them after restoring the defaults.
TEST_F(Editor, BuildAFlowFromNothing) {
    ASSERT_NO_FATAL_FAILURE(open_editor());
    EXPECT_EQ(texts(".sidebar-label"), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));

    click_text(".sidebar-foot .btn", "New flow");
    // A new flow is appended as the third, with the id "new_flow".
    ASSERT_TRUE(disk_becomes([](const FlowBook& b) { return b.flow.size() == 3 && b.flow[2].id == "new_flow"; }));
    ASSERT_TRUE(driver->wait_for(".dag-empty"));
    EXPECT_EQ(text_of(".sidebar-row-on .sidebar-label"), "New flow");
    // An empty flow is reported as a problem and is not offered to run.
    EXPECT_EQ(text_of(".problems-head"), "1 problem(s) — this flow will not be offered to run");

    // Steps from the catalogue: each later one runs after the one being edited.
    ASSERT_NO_FATAL_FAILURE(add_step("Preflight"));
    ASSERT_NO_FATAL_FAILURE(add_step("Scan changes"));
    // Selecting Preflight again makes "Run a script" depend on it, not on the scan: two edges from
    // Preflight, none yet between the other two.
    ASSERT_NO_FATAL_FAILURE(click_step("Preflight"));
    ASSERT_NO_FATAL_FAILURE(add_step("Run a script"));
    EXPECT_TRUE(driver->wait_until("return document.querySelectorAll('g.dag-node').length === 3;"));
    EXPECT_EQ(count("path.dag-edge"), 2u);

    // Wire the scan after the script as well: a third edge.
    ASSERT_NO_FATAL_FAILURE(click_step("Scan changes"));
    ASSERT_TRUE(
        driver->wait_until("return document.querySelector('.editor-head span').textContent === 'scan_changes';"));
    // Ticking "Run a script" under "Runs after" adds it to the scan's deps, the second node, after
    // its existing dep on preflight.
    ASSERT_NO_FATAL_FAILURE(click_text(".items label.item", "Run a script"));
    EXPECT_TRUE(driver->wait_until("return document.querySelectorAll('path.dag-edge').length === 3;"))
        << count("path.dag-edge");
    ASSERT_TRUE(disk_becomes([](const FlowBook& b) {
        return b.flow.size() == 3 && b.flow[2].node.size() == 3 &&
               b.flow[2].node[1].deps == std::vector<std::string>{"preflight", "run_script"};
    }));
    screenshot("setup-wired.png");

    // Rename: flows.toml follows every keystroke.
    auto name = driver->wait_for("input.flow-name");
    ASSERT_TRUE(name);
    driver->clear(*name);
    std::string typed;
    // After each key the file must hold exactly the letters typed so far, e.g. "Sh" after the
    // second key, which shows the name is written per keystroke.
    for (char c : std::string("Ship it")) {
        typed += c;
        ASSERT_TRUE(driver->send_keys(*name, std::string(1, c)));
        EXPECT_TRUE(disk_becomes([&](const FlowBook& b) { return b.flow.size() == 3 && b.flow[2].label == typed; }))
            << typed;
    }
    EXPECT_EQ(text_of(".sidebar-row-on .sidebar-label"), "Ship it");

    // Duplicate, then delete the copy.
    click_text(".col-head .btn", "Duplicate");
    // The copy goes fourth, its id taking a "_copy" suffix, and keeps the same nodes.
    ASSERT_TRUE(disk_becomes([](const FlowBook& b) { return b.flow.size() == 4 && b.flow[3].id == "new_flow_copy"; }));
    EXPECT_TRUE(driver->wait_until("return document.querySelectorAll('.sidebar-row').length === 4;"));
    EXPECT_EQ(on_disk()->flow[3].node, on_disk()->flow[2].node);
    click_text(".col-head .btn", "Delete flow");
    ASSERT_TRUE(disk_becomes([](const FlowBook& b) { return b.flow.size() == 3; }));
    EXPECT_TRUE(driver->wait_until("return document.querySelectorAll('.sidebar-row').length === 3;"));
    // Deleting the selected copy moves the selection to the first flow.
    EXPECT_EQ(text_of(".sidebar-row-on .sidebar-label"), "Commit → PR");

    // Restore: the dialog names what goes, then the shipped flows come back.
    click_text(".topbar-right .btn", "Restore defaults");
    ASSERT_TRUE(driver->wait_for(".modal"));
    // Only "Ship it" is not one of the shipped flows, so the dialog counts one flow as lost.
    EXPECT_EQ(text_of(".modal .probe-bad"),
              "This replaces every flow with the two shipped ones. 1 flow(s) will be lost, and there is no undo.");
    EXPECT_EQ(texts(".modal .item-label"), std::vector<std::string>{"Ship it"});
    screenshot("setup-restore.png");
    click_text(".modal .btn-danger", "Restore defaults");
    EXPECT_TRUE(driver->wait_until("return !document.querySelector('.modal');"));
    // The whole book must equal the shipped defaults, not only the flow count.
    ASSERT_TRUE(disk_becomes([](const FlowBook& b) { return b == FlowBook::defaults(); }));
    EXPECT_EQ(texts(".sidebar-label"), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));

    // "Done" hands the window back to the welcome screen.
    click_text(".topbar-right .btn", "Done");
    EXPECT_TRUE(driver->wait_for(".welcome"));
}

TEST_F(Editor, KeyPickerAndConnectionTest) {
    // The loopback sshd lives for the test's scope and supplies the key, destination and port used
    // below.
    support::Sshd sshd{env};
    ASSERT_TRUE(sshd.running());
    ASSERT_NO_FATAL_FAILURE(open_editor());
    click_text(".sidebar-foot .btn", "New flow");
    ASSERT_NO_FATAL_FAILURE(add_step("Run on a server"));

    // The discovered key is offered; the GTK dialog picks the public key
    // file, which stands for the private key beside it.
    EXPECT_EQ(texts(".identity-pick"), std::vector<std::string>{sshd.identity()});
    click_text(".editor .btn", "Browse…");
    // The public key file is chosen; the field is expected to hold the private key's path, without
    // the ".pub".
    ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Pick a private key", sshd.key_path().string() + ".pub"));
    ASSERT_TRUE(support::wait_until([&] { return setting_value("Identity file") == sshd.key_path().string(); }, 15000))
        << setting_value("Identity file");
    // The new flow is the third and its only node holds the picked key under "identity".
    ASSERT_TRUE(disk_becomes([&](const FlowBook& b) {
        return b.flow.size() == 3 && b.flow[2].node.size() == 1 && b.flow[2].node[0].config.count("identity") &&
               b.flow[2].node[0].config.at("identity") == sshd.key_path().string();
    }));

    // The loopback server answers.
    ASSERT_NO_FATAL_FAILURE(type_setting("Host *", sshd.destination()));
    ASSERT_NO_FATAL_FAILURE(type_setting("Port", sshd.port_text()));
    click_text(".editor .btn", "Test connection");
    ASSERT_TRUE(driver->wait_for(".editor .probe", 60000)) << sshd.log();
    // The connection test reports the host's "uname -sn" output, compared here with its first
    // non-blank line from a local run.
    const std::string uname = base::text::nonblank_lines(support::sh("uname -sn").out).at(0);
    EXPECT_EQ(text_of(".editor .probe.probe-ok"), sshd.destination() + " — " + uname) << sshd.log();
    screenshot("setup-connection.png");

    // A closed port: ssh's own error.
    ASSERT_NO_FATAL_FAILURE(type_setting("Port", std::to_string(support::free_port())));
    click_text(".editor .btn", "Test connection");
    ASSERT_TRUE(driver->wait_for(".editor .probe.probe-bad", 60000));
    EXPECT_NE(text_of(".editor .probe-bad").find("Connection refused"), std::string::npos)
        << text_of(".editor .probe-bad");
}
