// WebKitWebDriver drives a real program built on the UI layer: the session
// gets the program's window, finds, clicks, types, reads, follows a second
// window and takes a screenshot. Needs a display; skipped without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;

namespace {

// The app is built next to this test, so its path is taken from the running executable's
// directory.
fs::path app_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "ui_automation_app"; }

TEST(Automation, DriverControlsTheProgramsWindows) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(fs::exists(app_path())) << app_path();
    // The program inherits this process's environment, so it starts inside the isolated one.
    support::IsolatedEnv env;
    std::string error;
    auto d = support::WebDriver::start(app_path().string(), {}, &error);
    ASSERT_TRUE(d) << error;
    // The session names the program and its version.
    EXPECT_EQ(d->capabilities().value("browserName", ""), "corvane") << d->capabilities().dump();
    EXPECT_EQ(d->capabilities().value("browserVersion", ""), "0.1.15") << d->capabilities().dump();

    auto button = d->wait_for(".demo-count");
    ASSERT_TRUE(button) << d->last_error();
    EXPECT_EQ(d->text(*d->find(".demo-name")), "first");
    EXPECT_TRUE(d->click(*button)) << d->last_error();
    EXPECT_TRUE(d->click(*button)) << d->last_error();
    // Clicks render at idle, so the new count is polled for instead of read at once.
    EXPECT_TRUE(d->wait_until("return document.querySelector('.demo-count').textContent === 'clicked 2';"));
    EXPECT_EQ(d->attribute(*button, "class").value_or(""), "demo-count");

    auto field = d->find(".demo-field");
    ASSERT_TRUE(field);
    // Markup characters typed into the field must come back unchanged as text.
    EXPECT_TRUE(d->send_keys(*field, "a<b>&c")) << d->last_error();
    EXPECT_TRUE(d->wait_until("return document.querySelector('.demo-echo').textContent === 'a<b>&c';"));
    EXPECT_EQ(d->property(*field, "value"), "a<b>&c");
    // No b element exists: the echoed text was not parsed as HTML.
    EXPECT_EQ(d->execute("return document.querySelectorAll('.demo-echo b').length;"), 0);

    EXPECT_TRUE(d->wait_until("return document.title !== undefined;"));
    fs::path shot = env.root() / "shot.png";
    ASSERT_TRUE(d->screenshot(shot.string())) << d->last_error();
    std::string png = support::read_file(shot);
    ASSERT_GT(png.size(), 8u);
    // A PNG file starts with one signature byte followed by the letters PNG.
    EXPECT_EQ(png.substr(1, 3), "PNG");

    std::string first = d->window_handle();
    EXPECT_TRUE(d->click(*d->find(".demo-open")));
    std::vector<std::string> handles;
    // Opening is asynchronous; the handle list is polled until the second window appears.
    ASSERT_TRUE(support::wait_until([&] { return (handles = d->window_handles()).size() == 2; }, 10000));
    // Handle order is not fixed, so the second is whichever handle differs from the first.
    std::string second = handles[0] == first ? handles[1] : handles[0];
    ASSERT_TRUE(d->switch_to_window(second)) << d->last_error();
    auto name = d->wait_for(".demo-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(d->text(*name), "second");
    ASSERT_TRUE(d->switch_to_window(first));
    EXPECT_EQ(d->text(*d->find(".demo-name")), "first");
    // Ends the session explicitly; the destructor's quit then has nothing left to do.
    d->quit();
}

}  // namespace
