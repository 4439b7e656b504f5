// The settings form of each step kind, the key picker and the connection
// test, headless; the connection test against the loopback sshd.
#include "screens/setup/setup_fixture.hpp"

#include <filesystem>

#include "services/clients/remote.hpp"
#include "services/model/catalogue.hpp"
#include "support/sshd.hpp"

using namespace setup_test;
namespace fs = std::filesystem;
using corvane::screens::setup::connection_result;
using corvane::screens::setup::private_key_path;
using corvane::screens::setup::TestResult;
using Args = std::vector<std::string>;

namespace {

// remote_book builds one flow: preflight p, the run_remote step "deploy" with the given config,
// and run_script s after p. s has its command set so it adds no finding of its own to the problem
// counts that tests check.
FlowBook remote_book(std::map<std::string, std::string> config = {}) {
    NodeDef r = step("deploy", "run_remote");
    r.config = std::move(config);
    FlowBook b;
    NodeDef script = step("s", "run_script", {"p"});
    script.config["command"] = "make";
    b.flow = {flow("f", "Flow", {step("p", "preflight"), r, script})};
    return b;
}

}  // namespace

class StepSettings : public SetupScreen {
protected:
    // The settings' labels of the step editor (after title and subtitle).
    std::vector<Node> setting_fields() {
        // The first two labels are title and subtitle, so settings start at index 2. Two or fewer
        // labels give an empty list.
        auto all = h.select(".editor label.field");
        return all.size() > 2 ? std::vector<Node>(all.begin() + 2, all.end()) : std::vector<Node>{};
    }
    // Matches the whole caption, including the " *" that marks required settings, so callers pass
    // "Host *".
    Node field(const std::string& caption) {
        for (auto f : h.select(".editor label.field"))
            if (f.children()[0].text() == caption) return f;
        return {};
    }
    // The text input or area of a setting.
    Node input_of(const std::string& caption) {
        // A multiline setting has its textarea as the label's second child. A single-line one
        // wraps the input in a row whose first child is the input; other children are buttons such
        // as Browse.
        auto f = field(caption);
        if (!f) return {};
        auto in = f.children()[1];
        return in.tag() == "textarea" ? in : in.children()[0];
    }
    // Returns "<absent>" for a missing key and "<no step>" for a missing step, which keeps both
    // apart from an empty stored value.
    std::string disk_setting(const std::string& node, const std::string& key) {
        const auto book = on_disk();  // the loop below must not outlive it
        for (const auto& n : book.flow[0].node)
            if (n.id == node) {
                auto it = n.config.find(key);
                return it == n.config.end() ? "<absent>" : it->second;
            }
        return "<no step>";
    }
    bool has_disk_setting(const std::string& node, const std::string& key) {
        return disk_setting(node, key) != "<absent>";
    }
    // Matches either label because the button reads "Testing…" while a test runs.
    Node test_button() {
        for (auto b : h.select(".editor .field-row button"))
            if (b.text() == "Test connection" || b.text() == "Testing…") return b;
        return {};
    }
    // Joins the probe's class and text, for example "probe probe-bad: No host set", or returns ""
    // when no probe line shows.
    std::string probe_text() {
        auto p = h.first(".editor .probe");
        return p ? p.attr("class") + ": " + p.text() : "";
    }
    bool run_test() {
        h.click(test_button());
        // Waits until the button is back to "Test connection", with 60000 as the harness limit.
        // Returns false if the limit runs out first.
        return h.run_until([&] { return test_button() && test_button().text() == "Test connection"; }, 60000);
    }
};

TEST_F(StepSettings, EachStepKindGetsItsOwnForm) {
    FlowBook b;
    FlowDef f = flow("all", "All");
    // One step per catalogue entry, each with id equal to its key. Selecting by title must then
    // show that key in the head.
    for (const auto& e : services::catalogue::STEPS) f.node.push_back(step(std::string(e.key), std::string(e.key)));
    b.flow = {f};
    mount(b);
    for (const auto& e : services::catalogue::STEPS) {
        SCOPED_TRACE(std::string(e.key));
        select_step(std::string(e.title));
        ASSERT_EQ(head_id(), e.key);
        auto fields = setting_fields();
        ASSERT_EQ(fields.size(), e.config_fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& cf = e.config_fields[i];
            auto kids = fields[i].children();
            EXPECT_EQ(kids[0].text(), std::string(cf.label) + (cf.required ? " *" : ""));
            // Multiline settings are two-row textareas placed directly in the label. Single-line
            // settings are "field-grow" inputs inside a row. The label's last child is always the
            // help note.
            Node in = cf.multiline ? kids[1] : kids[1].children()[0];
            EXPECT_EQ(in.tag(), cf.multiline ? "textarea" : "input");
            if (cf.multiline)
                EXPECT_EQ(in.attr("rows"), "2");
            else
                EXPECT_EQ(in.attr("class"), "field-grow");
            EXPECT_EQ(in.attr("placeholder"), cf.placeholder);
            EXPECT_EQ(kids.back().attr("class"), "field-note");
            EXPECT_EQ(kids.back().text(), cf.help);
        }
        // Only the server step offers the connection test.
        EXPECT_EQ(static_cast<bool>(test_button()), e.connection_test);
    }
    select_step("Run on a server");
    auto identity = field("Identity file");
    ASSERT_TRUE(identity);
    // The identity row holds the input and, second, the Browse button.
    auto browse = identity.children()[1].children()[1];
    EXPECT_EQ(browse.text(), "Browse…");
    EXPECT_EQ(browse.attr("title"), "Pick a private key file — starts in ~/.ssh");
    // No keys in ~/.ssh: no picks.
    EXPECT_FALSE(h.first(".identity-picks"));
    // Port's row holds only its input: no Browse button and no picks.
    EXPECT_EQ(field("Port").children()[1].children().size(), 1u);
}

// Each input is stored at once, exactly as typed, with leading and trailing spaces and newlines
// intact.
TEST_F(StepSettings, EveryKeystrokeStoresTheSettingUntrimmed) {
    mount(remote_book());
    select_step("Run on a server");
    h.input(input_of("Host *"), " deploy@far ");
    EXPECT_EQ(disk_setting("deploy", "host"), " deploy@far ");
    h.input(input_of("Command *"), "uptime\nwho");
    EXPECT_EQ(disk_setting("deploy", "command"), "uptime\nwho");
    EXPECT_EQ(input_of("Command *").value(), "uptime\nwho");
    EXPECT_FALSE(h.first(".problems"));
    // Clearing keeps the key with the empty text; the findings report it.
    h.input(input_of("Host *"), "");
    EXPECT_TRUE(has_disk_setting("deploy", "host"));
    EXPECT_EQ(disk_setting("deploy", "host"), "");
    ASSERT_TRUE(h.first(".problems"));
    EXPECT_EQ(h.select(".problems .problem").size(), 1u);
}

TEST_F(StepSettings, DiscoveredKeysArePicks) {
    fs::create_directories(env.home() / ".ssh");
    // Only id_work has a matching .pub, so it is the one pick. "lonely" has no .pub beside it, and
    // the .pub file itself is never offered. The pick shows and stores the path in ~ form.
    for (const char* f : {"id_work", "id_work.pub", "lonely"}) support::write_file(env.home() / ".ssh" / f, "k");
    mount(remote_book());
    select_step("Run on a server");
    auto picks = h.select(".identity-picks .identity-pick");
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].text(), "~/.ssh/id_work");
    EXPECT_EQ(picks[0].attr("title"), "Use ~/.ssh/id_work");
    EXPECT_EQ(picks[0].attr("type"), "button");
    h.click(picks[0]);
    EXPECT_EQ(disk_setting("deploy", "identity"), "~/.ssh/id_work");
    EXPECT_EQ(input_of("Identity file").value(), "~/.ssh/id_work");
}

TEST_F(StepSettings, PickedKeyWhoseNameIsNotUtf8IsTheFileItself) {
    const std::string name = "id_\xe9t\xe9";  // Latin-1, as an older system wrote it
    fs::create_directories(env.home() / ".ssh");
    for (const std::string& f : {name, name + ".pub"}) support::write_file(env.home() / ".ssh" / f, "k");
    mount(remote_book());
    select_step("Run on a server");
    auto picks = h.select(".identity-picks .identity-pick");
    ASSERT_EQ(picks.size(), 1u);
    // The pick's label replaces the bytes that are not UTF-8. The stored setting still has to lead
    // back to the real file.
    EXPECT_EQ(picks[0].text(), "~/.ssh/id_\uFFFDt\uFFFD");
    h.click(picks[0]);
    // With host "h" and empty port and user, ssh_args yields seven arguments with the identity at
    // index 5. The check is that this names the existing file byte for byte.
    Args a = services::remote::ssh_args("h", "", disk_setting("deploy", "identity"), "");
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[5], (env.home() / ".ssh" / name).string());
    EXPECT_TRUE(fs::is_regular_file(a[5]));
}

TEST_F(StepSettings, KeyPickerStartsInTheSshFolderAndStripsPub) {
    std::vector<ui::testing::PickRequest> asked;
    std::optional<std::string> answer = "/keys/deploy.pub";
    // The stub records each request and returns `answer` as it stands at call time, so the test
    // can change the answer between clicks.
    ui::testing::set_picker_stub([&](const ui::testing::PickRequest& r) {
        asked.push_back(r);
        return answer;
    });
    mount(remote_book());
    select_step("Run on a server");
    // Browse is the second child of the identity field's row.
    auto browse = [&] { h.click(field("Identity file").children()[1].children()[1]); };
    browse();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].folder);
    EXPECT_EQ(asked[0].title, "Pick a private key");
    EXPECT_EQ(asked[0].start_folder, (env.home() / ".ssh").string());
    EXPECT_EQ(disk_setting("deploy", "identity"), "/keys/deploy");

    answer = "/keys/plain";
    browse();
    EXPECT_EQ(disk_setting("deploy", "identity"), "/keys/plain");
    answer = std::nullopt;  // cancelled
    browse();
    EXPECT_EQ(disk_setting("deploy", "identity"), "/keys/plain");
}

// connection_result on success removes the ok marker wherever it appears and trims what is left.
// With text left: "box — Linux box". With none: host plus " answered", the host kept untrimmed, so
// " box " gives " box  answered". A failure carries ssh's text, or "could not reach box" when that
// text is blank.
TEST(ConnectionResult, Texts) {
    struct Case {
        std::string host;
        bool ok;
        std::string text;
        TestResult want;
    };
    std::vector<Case> cases = {
        {"box", true, "corvane-ok\nLinux box", std::string("box — Linux box")},
        {"box", true, "corvane-ok", std::string("box answered")},
        {" box ", true, "  corvane-ok corvane-ok \n", std::string(" box  answered")},
        {"box", false, "ssh: connect to host box port 22: Connection refused",
         runtime::err("ssh: connect to host box port 22: Connection refused")},
        {"box", false, " \n ", runtime::err("could not reach box")},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_result(c.host, c.ok, c.text), c.want) << c.text;
    // Only a trailing ".pub" is stripped. A path without it is returned unchanged.
    EXPECT_EQ(private_key_path("/h/.ssh/id.pub"), "/h/.ssh/id");
    EXPECT_EQ(private_key_path("a.pub"), "a");
    EXPECT_EQ(private_key_path("/h/.ssh/id"), "/h/.ssh/id");
    // A name that is not UTF-8 keeps its bytes, in the quoted form the book can hold.
    EXPECT_EQ(private_key_path("/h/\xff.pub"), "\"/h/\\377\"");
}

// The fake ssh leaves a ".ran" file beside itself if it is ever run. A host of only spaces counts
// as blank and is reported before ssh starts.
TEST_F(StepSettings, BlankHostRunsNothing) {
    // An ssh that leaves a mark if it is ever started.
    support::write_file(env.bin() / "ssh", "#!/bin/sh\ntouch \"$0.ran\"\n");
    // owner_all makes the script executable.
    fs::permissions(env.bin() / "ssh", fs::perms::owner_all);
    mount(remote_book({{"host", "   "}}));
    select_step("Run on a server");
    ASSERT_TRUE(run_test());
    EXPECT_EQ(probe_text(), "probe probe-bad: No host set");
    EXPECT_FALSE(fs::exists(env.bin() / "ssh.ran"));
}

// Against a real sshd on loopback, the button is disabled and reads "Testing…" while ssh runs.
// Success shows destination, " — ", and the first line of the remote `uname -sn`, which matches
// this machine's since the server is local.
TEST_F(StepSettings, ConnectionTestAgainstTheLoopbackServer) {
    support::Sshd sshd{env};
    ASSERT_TRUE(sshd.running());
    mount(remote_book({{"host", sshd.destination()}, {"port", sshd.port_text()}, {"identity", sshd.identity()}}));
    select_step("Run on a server");
    h.click(test_button());
    EXPECT_TRUE(test_button().has_attr("disabled"));
    EXPECT_EQ(test_button().text(), "Testing…");
    ASSERT_TRUE(h.run_until([&] { return test_button().text() == "Test connection"; }, 60000));
    // uname's output ends in a newline, so only the text before it is compared.
    const std::string uname = support::sh("uname -sn").out;
    EXPECT_EQ(probe_text(), "probe probe-ok: " + sshd.destination() + " — " + uname.substr(0, uname.find('\n')))
        << sshd.log();
    EXPECT_FALSE(test_button().has_attr("disabled"));

    // A closed port: ssh's own error line.
    h.input(input_of("Port"), std::to_string(support::free_port()));
    ASSERT_TRUE(run_test());
    auto shown = probe_text();
    EXPECT_EQ(shown.rfind("probe probe-bad: ", 0), 0u) << shown;
    EXPECT_NE(shown.find("Connection refused"), std::string::npos) << shown;

    // Choosing a step in the graph clears the result.
    select_step("Run on a server");
    EXPECT_EQ(probe_text(), "");
}

// The fake ssh sleeps 1 second before answering. The step is removed while its test runs, and a
// new run_remote step is added.
TEST_F(StepSettings, ResultOfADeletedStepIsDropped) {
    // A slow ssh, so the step can go while the test runs.
    support::write_file(env.bin() / "ssh", "#!/bin/sh\nsleep 1\necho corvane-ok\necho Linux far\n");
    fs::permissions(env.bin() / "ssh", fs::perms::owner_all);
    mount(remote_book({{"host", "far"}}));
    select_step("Run on a server");
    h.click(test_button());
    ASSERT_EQ(test_button().text(), "Testing…");
    h.click(button("Remove", ".editor-head"));
    // Another server step, to show a stale result on.
    h.click(button("Add a step", ".editor"));
    for (auto item : h.select(".cat-item"))
        if (item.children()[0].children()[0].text() == "Run on a server") h.click(item);
    ASSERT_EQ(head_id(), "run_remote");
    // The running test belongs to no step on screen, yet the new step's button also shows
    // "Testing…". When it ends, its answer is not shown on the new step.
    EXPECT_EQ(test_button().text(), "Testing…");  // one test at a time, in every step editor
    ASSERT_TRUE(h.run_until([&] { return test_button().text() == "Test connection"; }, 20000));
    EXPECT_EQ(probe_text(), "");

    // A step still there gets its result even when another one is on screen.
    h.click(test_button());
    // The new step has no host, so its own test ends with "No host set".
    ASSERT_TRUE(h.run_until([&] { return test_button().text() == "Test connection"; }, 20000));
    EXPECT_EQ(probe_text(), "probe probe-bad: No host set");
}

namespace {

// Props for the host below. The defaulted == compares the open signal member-wise.
struct HostProps {
    ui::Signal<bool> open;
    bool operator==(const HostProps&) const = default;
};

// Shows the editor while `open` holds, as the welcome screen does.
class EditorHost : public ui::ComponentOf<HostProps> {
public:
    // Flipping `open` mounts Setup or replaces it with a "closed" div, which unmounts the editor
    // while a test is running.
    ui::Element render() override {
        if (props().open.get()) return ui::child<corvane::screens::setup::Setup>();
        return ui::div({ui::cls("closed")});
    }
};

}  // namespace

// The fake ssh answers after 1 second. The editor is closed before that and reopened afterwards.
// On reopening the button must be idle and no probe shown: the late answer neither appears nor
// keeps the test marked running.
TEST_F(StepSettings, ClosingTheEditorDropsARunningTest) {
    support::write_file(env.bin() / "ssh", "#!/bin/sh\nsleep 1\necho corvane-ok\n");
    fs::permissions(env.bin() / "ssh", fs::perms::owner_all);
    remote_book({{"host", "far"}}).save();
    HostProps p{ui::Signal<bool>(true)};
    h.mount<EditorHost>(p);
    select_step("Run on a server");
    h.click(test_button());
    ASSERT_EQ(test_button().text(), "Testing…");
    p.open.set(false);
    h.settle();
    ASSERT_TRUE(h.first(".closed"));
    // Long enough for ssh to answer into the closed screen.
    h.run_until([] { return false; }, 1500);
    p.open.set(true);
    h.settle();
    select_step("Run on a server");
    EXPECT_EQ(test_button().text(), "Test connection");
    EXPECT_EQ(probe_text(), "");
}
