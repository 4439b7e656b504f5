// The workspace screen in the real program: a folder of three repositories
// (clean, with changes, ahead of its origin) whose forge is answered by the
// fake gh with open pull requests. Sidebar rows and badges, the automatic
// selection, switching repository and tab, hiding a flow and showing it
// again, both dividers, the review lock, and hostile names shown as text.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "e2e/window_manager.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using e2e::quote;
using nlohmann::json;

namespace {

constexpr const char* kHostile = "<img src=x onerror=\"window.__pwned=1\"> 'q' & co";

json pr_json(int number, const std::string& title) {
    return e2e::open_pr_json(number, title, "feature-" + std::to_string(number), 2);
}

class Workspace : public e2e::WindowTest {
protected:
    Workspace() : WindowTest(15000) {}

    void arrange() override {
        folder = env.root() / "work";
        fs::create_directories(folder);
        origins = env.root() / "origins";
        fs::create_directories(origins);
        make_repo("clean");
        make_repo("dirty");
        make_repo("ahead");
        support::write_file(folder / "dirty" / "notes.txt", "changed\n");
        support::sh("echo more >> README && git commit -qam 'not pushed'", (folder / "ahead").string());

        gh = std::make_unique<support::FakeCli>(env.bin(), std::vector<std::string>{"gh"});
        gh->on_prefix("gh", {"pr", "view"}, "", "no pull requests found for branch \"main\"", 1);
        set_open_prs("Tidy the build");
    }

    // A repository with a pushed first commit whose origin reads as a GitHub
    // address (nothing here talks to it: the probe asks git and the fake gh).
    void make_repo(const std::string& name) { e2e::make_pushed_repo(folder, origins, name); }
    void set_open_prs(const std::string& title_of_12) {
        gh->on_prefix("gh", {"pr", "list"}, json::array({pr_json(12, title_of_12), pr_json(15, "Second")}).dump());
    }

    // Starts the program and opens the folder from the recent list; the driver is on the folder's window.
    void open_folder() {
        ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
        ASSERT_TRUE(support::wait_until([&] { return x_windows().size() == 1; }, 15000));
        welcome_x = x_windows().front();
        reopen();
    }
    // Opens the folder again from the welcome window and switches to the new window.
    void reopen() {
        ASSERT_NO_FATAL_FAILURE(open_recent());
        ASSERT_TRUE(driver->wait_for(".screen .sidebar", 30000)) << driver->last_error();
    }

    std::string attr_of(const std::string& css, const std::string& name) {
        auto v = js("var e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
                    json::array({css, name}));
        return v.is_string() ? v.get<std::string>() : "<none>";
    }
    // The sidebar row of a repository, by its name.
    std::string row_css(int index) { return ".sidebar-list .sidebar-row:nth-child(" + std::to_string(index) + ")"; }

    // The commit flow made one step that waits for the file "gate" and then
    // adds a line to "ran", so a run stays alive until the test lets it end.
    void hold_flow() {
        services::flowdef::FlowBook book = services::flowdef::FlowBook::defaults();
        auto step = services::flowdef::NodeDef::from_catalogue("hold", "run_script");
        step.gated = false;
        step.config["command"] =
            "while [ ! -e " + quote(gate().string()) + " ]; do sleep 0.05; done; echo ran >> " + quote(ran().string());
        book.get("commit_and_pr")->node = {step};
        support::write_file(data_file("flows.toml"), *services::flowdef::to_toml(book));
    }
    fs::path gate() const { return env.root() / "gate"; }
    fs::path ran() const { return env.root() / "ran"; }
    // How many runs of the held step have ended.
    std::size_t runs_ended() {
        std::string text = fs::exists(ran()) ? support::read_file(ran()) : std::string();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The held step's status word in the shown window ("pending", "running", "done", …).
    std::string hold_status() {
        auto v =
            js("var e = document.querySelector('.node-card .node-status');"
               "return e ? e.className.replace('node-status status-', '') : null;");
        return v.is_string() ? v.get<std::string>() : "<no card>";
    }
    // Presses the run button once it is offered and waits until the step runs.
    void start_held_run(bool until_running = true) {
        ASSERT_TRUE(
            wait_js("!!document.querySelector('.col-head .btn-primary') && "
                    "!document.querySelector('.col-head .btn-primary').disabled",
                    30000))
            << text_of(".col-head .btn-primary");
        ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));
        if (!until_running) return;
        ASSERT_TRUE(wait_text(".col-head .btn-primary", "Running…"));
        ASSERT_TRUE(support::wait_until([&] { return hold_status() == "running"; }, 30000)) << hold_status();
    }
    // The program's top-level X windows.
    static std::vector<std::string> x_windows() { return e2e::x_windows("^Corvane"); }

    fs::path folder, origins;
    std::unique_ptr<support::FakeCli> gh;
    std::string welcome_x;  // the welcome window's X id
};

}  // namespace

TEST_F(Workspace, SidebarSelectionTabsAndHiddenFlows) {
    open_folder();
    ASSERT_TRUE(
        wait_js("document.querySelectorAll('.sidebar-row .sidebar-note').length === 3 && "
                "!document.querySelector('.sidebar-clean')"));
    // Folder order: ahead, clean, dirty.
    EXPECT_EQ(text_of(row_css(1) + " .sidebar-label"), "ahead");
    EXPECT_EQ(text_of(row_css(1) + " .sync-ahead"), "↑1");
    EXPECT_EQ(text_of(row_css(1) + " .sidebar-note"), "needs a PR");
    EXPECT_EQ(text_of(row_css(2) + " .sidebar-label"), "clean");
    EXPECT_EQ(text_of(row_css(2) + " .sidebar-note"), "clean");
    EXPECT_EQ(text_of(row_css(3) + " .sidebar-label"), "dirty");
    EXPECT_EQ(text_of(row_css(3) + " .sidebar-detail"), "1");
    EXPECT_EQ(text_of(row_css(3) + " .sidebar-note"), "uncommitted");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(text_of(row_css(i) + " .pr-count-badge"), "2 PRs");
        EXPECT_EQ(text_of(row_css(i) + " .sidebar-branch"), i == 1 ? "⑂ main ↑1" : "⑂ main ");
        EXPECT_EQ(attr_of(row_css(i) + " svg", "class"), "forge-icon forge-github");
    }

    // The most urgent repository is selected with the flow that suits it.
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty"));
    EXPECT_EQ(text_of(".col-title"), "dirty");
    EXPECT_EQ(text_of(".col-branch"), "⑂ main");
    EXPECT_EQ(text_of(".flow-tab-on .flow-tab-main"), "Commit → PR");
    EXPECT_EQ(text_of(".col-head .btn-primary"), "Commit 1 file");
    EXPECT_EQ(driver->find_all(".col-scroll .node-card").size(), 7u);

    // Another repository, another tab.
    ASSERT_TRUE(driver->click(*driver->find(row_css(1))));
    ASSERT_TRUE(wait_text(".col-title", "ahead"));
    EXPECT_TRUE(wait_text(".col-head .btn-primary", "Push 1 commit & open PR"));
    click_text(".flow-tab-main", "Review → Merge");
    ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", "Review → Merge"));
    EXPECT_TRUE(wait_text(".pr-list-head", "2 open pull requests"));
    EXPECT_EQ(driver->find_all(".pr-list .pr-list-item").size(), 2u);
    EXPECT_EQ(text_of(".col-head .btn-primary"), "No pull request");
    ASSERT_TRUE(driver->click(driver->find_all(".pr-list .pr-list-item")[1]));
    EXPECT_TRUE(wait_text(".col-head .btn-primary", "Review #15"));
    EXPECT_TRUE(wait_js("document.querySelectorAll('.pr-list-item-on').length === 1"));

    // Hide the review flow for this repository, then show it again. Its "×"
    // shows once the pointer is over the tab.
    auto hides = driver->find_all(".flow-tab .flow-tab-hide");
    ASSERT_EQ(hides.size(), 2u);
    ASSERT_TRUE(driver->hover(driver->find_all(".flow-tab").at(1))) << driver->last_error();
    ASSERT_TRUE(driver->click(hides[1])) << driver->last_error();
    ASSERT_TRUE(driver->wait_for(".modal-backdrop .modal"));
    EXPECT_EQ(text_of(".modal-head span"), "Hide this flow?");
    click_text(".modal .btn-danger", "Hide");
    ASSERT_TRUE(
        wait_js("!document.querySelector('.modal-backdrop') && "
                "document.querySelectorAll('.flow-tab').length === 1"));
    EXPECT_EQ(text_of(".flow-tab-on .flow-tab-main"), "Commit → PR");
    EXPECT_EQ(text_of(".flow-tab-hidden-count"), "1 hidden");
    auto stored = json::parse(support::read_file(data_file("repo_flows.json")), nullptr, false);
    EXPECT_EQ(stored, json({{"hidden", {{(folder / "ahead").string(), {"review_and_merge"}}}}})) << stored.dump();

    // Other repositories keep the tab.
    ASSERT_TRUE(driver->click(*driver->find(row_css(2))));
    ASSERT_TRUE(wait_text(".col-title", "clean"));
    EXPECT_TRUE(wait_js("document.querySelectorAll('.flow-tab').length === 2"));
    ASSERT_TRUE(driver->click(*driver->find(row_css(1))));
    ASSERT_TRUE(wait_text(".col-title", "ahead"));

    click_text(".flow-tab-hidden-count", "1 hidden");
    ASSERT_TRUE(driver->wait_for(".hidden-flows .hidden-flow"));
    EXPECT_EQ(text_of(".hidden-flow-label"), "Review → Merge");
    click_text(".hidden-flow .btn", "Show");
    ASSERT_TRUE(
        wait_js("document.querySelectorAll('.flow-tab').length === 2 && "
                "!document.querySelector('.flow-tab-hidden-count')"));
    stored = json::parse(support::read_file(data_file("repo_flows.json")), nullptr, false);
    EXPECT_EQ(stored, json({{"hidden", json::object()}})) << stored.dump();
}

TEST_F(Workspace, DividersClampSaveAndReopen) {
    open_folder();
    ASSERT_TRUE(driver->wait_for(".graph-col", 20000));
    EXPECT_EQ(attr_of(".sidebar", "style"), "width: 224px;");
    EXPECT_EQ(attr_of(".graph-col", "style"), "width: 330px;");

    drag(0, 224, 2000);
    ASSERT_TRUE(wait_js("document.querySelector('.sidebar').getAttribute('style') === 'width: 480px;'"));
    EXPECT_EQ(js("return document.querySelector('.sidebar').getBoundingClientRect().width;").get<double>(), 480);
    drag(0, 480, -500);
    ASSERT_TRUE(wait_js("document.querySelector('.sidebar').getAttribute('style') === 'width: 150px;'"));
    drag(1, 500, 5000);
    ASSERT_TRUE(wait_js("document.querySelector('.graph-col').getAttribute('style') === 'width: 640px;'"));
    drag(1, 700, 0);
    ASSERT_TRUE(wait_js("document.querySelector('.graph-col').getAttribute('style') === 'width: 220px;'"));
    // A drag that ends by leaving the body saves like a mouse-up.
    js("var d = document.querySelectorAll('.divider')[1]; var b = document.querySelector('.body');"
       "d.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, clientX: 100}));"
       "b.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: 113}));"
       "b.dispatchEvent(new MouseEvent('mouseleave', {bubbles: false, clientX: 113}));");
    ASSERT_TRUE(
        wait_js("document.querySelector('.graph-col').getAttribute('style') === 'width: 233px;' && "
                "document.querySelector('.body').className === 'body'"))
        << attr_of(".graph-col", "style") << " / " << attr_of(".body", "class");
    ASSERT_TRUE(support::wait_until([&] {
        auto stored = json::parse(support::read_file(data_file("layout.json")), nullptr, false);
        return stored.is_object() && stored.value("sidebar", 0.0) == 150 && stored.value("middle", 0.0) == 233;
    })) << support::read_file(data_file("layout.json"));

    // A window opened afterwards starts with the stored widths.
    reopen();
    ASSERT_TRUE(driver->wait_for(".graph-col", 20000));
    EXPECT_EQ(attr_of(".sidebar", "style"), "width: 150px;");
    EXPECT_EQ(attr_of(".graph-col", "style"), "width: 233px;");
}

TEST_F(Workspace, ReviewLockAcrossPullRequests) {
    // A review flow whose one step waits for approval, so its run stays alive.
    services::flowdef::FlowBook book = services::flowdef::FlowBook::defaults();
    auto* review = book.get("review_and_merge");
    auto step = services::flowdef::NodeDef::from_catalogue("hold", "run_script");
    step.config["command"] = "true";
    review->node = {step};
    support::write_file(data_file("flows.toml"), *services::flowdef::to_toml(book));

    open_folder();
    ASSERT_TRUE(driver->click(*driver->wait_for(row_css(2))));
    ASSERT_TRUE(wait_text(".col-title", "clean"));
    click_text(".flow-tab-main", "Review → Merge");
    ASSERT_TRUE(wait_text(".pr-list-head", "2 open pull requests"));
    ASSERT_TRUE(driver->click(driver->find_all(".pr-list .pr-list-item")[0]));
    ASSERT_TRUE(wait_text(".col-head .btn-primary", "Review #12"));
    ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));
    ASSERT_TRUE(wait_text(".col-head .btn-primary", "Running…"));
    ASSERT_TRUE(wait_js("!!document.querySelector('.node-card.node-awaiting')"));
    EXPECT_TRUE(wait_js("!!document.querySelector('.flow-tab-on .flow-tab-dot')"));

    // The other pull request's row is locked and ignores the click.
    auto rows = driver->find_all(".pr-list .pr-list-item");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(driver->attribute(rows[1], "class").value_or(""), "pr-list-item pr-list-item-locked");
    EXPECT_EQ(driver->attribute(rows[1], "title").value_or(""),
              "Another pull request review is already running for this repository.");
    ASSERT_TRUE(driver->click(rows[1]));
    EXPECT_EQ(text_of(".pr-list-item-on .pr-number"), "#12");

    // With no pull request picked (another tab and back), the button is locked.
    click_text(".flow-tab-main", "Commit → PR");
    click_text(".flow-tab-main", "Review → Merge");
    ASSERT_TRUE(wait_js("!document.querySelector('.pr-list-item-on')"));
    auto button = driver->find(".col-head .btn-primary");
    ASSERT_TRUE(button);
    EXPECT_TRUE(driver->property(*button, "disabled").get<bool>());
    EXPECT_EQ(driver->attribute(*button, "title").value_or(""),
              "Another pull request review is already running for this repository — finish or cancel it first.");
}

TEST_F(Workspace, HostileNamesAreShownAsText) {
    fs::rename(folder / "clean", folder / kHostile);
    set_open_prs(kHostile);
    open_folder();
    const std::string row = row_css(1);
    ASSERT_TRUE(wait_text(row + " .sidebar-label", kHostile));
    ASSERT_TRUE(driver->click(*driver->find(row)));
    ASSERT_TRUE(wait_text(".col-title", kHostile));
    EXPECT_EQ(attr_of(".col-title", "title"), kHostile);
    click_text(".flow-tab-main", "Review → Merge");
    ASSERT_TRUE(wait_text(".pr-list-item .pr-title", kHostile));
    EXPECT_EQ(attr_of(".flow-tab-hide", "title"), std::string("Hide \"Commit → PR\" for ") + kHostile);
    EXPECT_EQ(js("return document.querySelectorAll('img').length;").get<int>(), 0);
    EXPECT_TRUE(js("return window.__pwned === undefined;").get<bool>());
}

TEST_F(Workspace, AWindowClosedWhileARunGoesLeavesTheProgramWorking) {
    hold_flow();
    open_folder();
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    ASSERT_NO_FATAL_FAILURE(start_held_run());

    // Closed as by the window manager's close button: the welcome window stays.
    std::vector<std::string> xs = x_windows();
    xs.erase(std::remove(xs.begin(), xs.end(), welcome_x), xs.end());
    ASSERT_EQ(xs.size(), 1u);
    ASSERT_TRUE(e2e::request_close(xs[0]));
    ASSERT_TRUE(support::wait_until([&] { return x_windows().size() == 1; }, 15000)) << x_windows().size();
    ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == 1; }, 15000))
        << driver->window_handles().size() << " handles, X " << x_windows().size();
    ASSERT_TRUE(driver->switch_to_window(welcome_handle));

    // The step's command outlives its window; its end has nowhere to go.
    support::write_file(gate(), "");
    ASSERT_TRUE(support::wait_until([&] { return runs_ended() == 1; }, 30000));
    EXPECT_TRUE(driver->wait_for(".welcome .repo-row", 5000));

    // The folder opens again with no run going, and runs.
    reopen();
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    EXPECT_EQ(hold_status(), "pending");
    EXPECT_FALSE(js("return !!document.querySelector('.flow-tab-dot');").get<bool>());
    ASSERT_NO_FATAL_FAILURE(start_held_run(false));
    ASSERT_TRUE(support::wait_until([&] { return hold_status() == "done"; }, 30000)) << hold_status();
    EXPECT_EQ(runs_ended(), 2u);
}

TEST_F(Workspace, BackToTheWelcomeScreenWhileARunGoes) {
    hold_flow();
    open_folder();
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    ASSERT_NO_FATAL_FAILURE(start_held_run());

    const std::string window = driver->window_handle();
    ASSERT_TRUE(driver->click(*driver->find(".sidebar-switch[title='Open a different folder in this window']")));
    ASSERT_TRUE(driver->wait_for(".welcome .repo-row", 15000));
    support::write_file(gate(), "");
    ASSERT_TRUE(support::wait_until([&] { return runs_ended() == 1; }, 30000));
    // The run's end changed nothing here: the window still shows the welcome screen alone.
    EXPECT_TRUE(driver->find(".welcome"));
    EXPECT_FALSE(driver->find(".node-card"));
    EXPECT_FALSE(driver->find(".sidebar"));

    // From this window the folder opens again, with no run going, and runs.
    seen.push_back(welcome_handle);
    welcome_handle = window;
    reopen();
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    EXPECT_EQ(hold_status(), "pending");
    ASSERT_NO_FATAL_FAILURE(start_held_run(false));
    ASSERT_TRUE(support::wait_until([&] { return hold_status() == "done"; }, 30000)) << hold_status();
    EXPECT_EQ(runs_ended(), 2u);
}

TEST_F(Workspace, TwoWindowsOnOneFolderRunAndDragEachOnTheirOwn) {
    hold_flow();
    open_folder();
    const std::string first = driver->window_handle();
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    const std::size_t before = driver->window_handles().size();
    ASSERT_TRUE(driver->click(*driver->find(".sidebar-switch[title='Open this folder in a new window']")));
    ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == before + 1; }, 15000));
    std::string second;
    for (auto& h : driver->window_handles())
        if (h != first && h != welcome_handle) second = h;
    ASSERT_FALSE(second.empty());

    // A run in the first window is not the second's.
    ASSERT_TRUE(driver->switch_to_window(first));
    ASSERT_NO_FATAL_FAILURE(start_held_run());
    ASSERT_TRUE(driver->switch_to_window(second));
    ASSERT_TRUE(driver->wait_for(".graph-col", 30000));
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", "dirty", 30000));
    EXPECT_EQ(hold_status(), "pending");
    EXPECT_FALSE(js("return !!document.querySelector('.flow-tab-dot');").get<bool>());
    ASSERT_NO_FATAL_FAILURE(start_held_run());

    // Each window drags its own dividers; the stored widths are the last drag's window's.
    auto stored_is = [&](double sidebar, double middle) {
        return support::wait_until([&] {
            auto j = json::parse(support::read_file(data_file("layout.json")), nullptr, false);
            return j.is_object() && j.value("sidebar", 0.0) == sidebar && j.value("middle", 0.0) == middle;
        });
    };
    drag(0, 224, 300);
    ASSERT_TRUE(wait_js("document.querySelector('.sidebar').getAttribute('style') === 'width: 300px;'"));
    EXPECT_TRUE(stored_is(300, 330)) << support::read_file(data_file("layout.json"));
    ASSERT_TRUE(driver->switch_to_window(first));
    EXPECT_EQ(attr_of(".sidebar", "style"), "width: 224px;");
    drag(1, 600, 650);
    ASSERT_TRUE(wait_js("document.querySelector('.graph-col').getAttribute('style') === 'width: 380px;'"));
    EXPECT_TRUE(stored_is(224, 380)) << support::read_file(data_file("layout.json"));
    ASSERT_TRUE(driver->switch_to_window(second));
    EXPECT_EQ(attr_of(".sidebar", "style"), "width: 300px;");
    EXPECT_EQ(attr_of(".graph-col", "style"), "width: 330px;");

    // Both runs end, each in its own window.
    support::write_file(gate(), "");
    ASSERT_TRUE(support::wait_until([&] { return runs_ended() == 2; }, 30000));
    for (const std::string& h : {first, second}) {
        ASSERT_TRUE(driver->switch_to_window(h));
        EXPECT_TRUE(support::wait_until([&] { return hold_status() == "done"; }, 30000)) << hold_status();
        EXPECT_TRUE(wait_js("!document.querySelector('.flow-tab-dot')"));
    }
}
