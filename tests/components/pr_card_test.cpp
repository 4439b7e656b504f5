// The pull-request card: number and title, the size line, commits, checks
// words, and the link (web addresses only; its click stays on the link).
#include <gtest/gtest.h>

#include <string>

#include "components/pr_card.hpp"
#include "ui/testing.hpp"

using corvane::components::pr_card::is_web_link;
using corvane::components::pr_card::PrCard;
using services::probe::ChecksState;
using services::probe::PrBrief;
using ui::testing::Harness;

namespace {

// Fixes number, title and line counts so only file count, commit count and link vary across the
// tests.
PrBrief brief(std::uint64_t files, unsigned commits, std::string url = "https://example.test/pr/12") {
    PrBrief b;
    b.number = "12";
    b.title = "Fix the thing";
    b.url = std::move(url);
    b.changed_files = files;
    b.additions = 10;
    b.deletions = 2;
    b.commits = commits;
    return b;
}

}  // namespace

TEST(PrCard, SizeAndCommitTexts) {
    struct Case {
        std::uint64_t files;
        unsigned commits;
        const char* size;
        const char* meta;
    } cases[] = {
        {1, 0, "1 file  +10  −2", "1 file  +10  −2"},
        {3, 1, "3 files  +10  −2", "3 files  +10  −2·1 commit"},
        {0, 4, "0 files  +10  −2", "0 files  +10  −2·4 commits"},
    };
    // One file keeps the singular; with no commits the meta line is just the size line, otherwise
    // "·" and the commit count follow, singular at one.
    for (const auto& c : cases) {
        Harness h;
        h.mount<PrCard>({brief(c.files, c.commits)});
        EXPECT_EQ(h.first(".pr-number").text(), "#12");
        EXPECT_EQ(h.first(".pr-title").text(), "Fix the thing");
        EXPECT_EQ(h.first(".pr-size").text(), c.size);
        EXPECT_EQ(h.first(".pr-card-meta").text(), c.meta);
        // The separating dot element exists only when there are commits.
        EXPECT_EQ(bool(h.first(".pr-dot")), c.commits > 0);
    }
}

// Each checks state maps onto a status word shared with step colours, so Pending reads as running
// and NotRead as skipped.
TEST(PrCard, ChecksWords) {
    struct Case {
        ChecksState s;
        const char* word;
        const char* label;
    } cases[] = {
        {ChecksState::Passing, "done", "checks passing"},
        {ChecksState::Failing, "failed", "checks failing"},
        {ChecksState::Pending, "running", "checks running"},
        {ChecksState::NotRead, "skipped", "checks not read"},
    };
    for (const auto& c : cases) {
        PrBrief b = brief(1, 1);
        b.checks = c.s;
        Harness h;
        h.mount<PrCard>({b});
        EXPECT_EQ(h.first(".pr-card-foot .dot").attr("class"), std::string("dot dot-") + c.word);
        auto st = h.first(std::string(".pr-card-foot .status-") + c.word);
        ASSERT_TRUE(st) << c.label;
        EXPECT_EQ(st.text(), c.label);
    }
}

TEST(PrCard, LinkOnlyForWebAddressesAndItsClickStaysThere) {
    // Only http and https count, in any letter case, and something must follow the slashes; a
    // leading space or a longer scheme name fails.
    for (const char* url : {"https://example.test/pr/12", "HTTP://example.test/x"}) EXPECT_TRUE(is_web_link(url));
    for (const char* url : {"", "javascript:alert(1)", "file:///etc/passwd", "https://", " https://x", "httpx://a"})
        EXPECT_FALSE(is_web_link(url)) << url;

    int row_clicks = 0;
    Harness h;
    // The card sits in a row that counts clicks, to see which clicks reach it.
    h.mount(ui::div({ui::cls("row"), ui::on_click([&] { ++row_clicks; })}, ui::child<PrCard>({brief(1, 1)})));
    auto link = h.first("a.pr-link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link.text(), "open ↗");
    EXPECT_EQ(link.attr("href"), "https://example.test/pr/12");
    EXPECT_EQ(link.attr("target"), "_blank");
    h.click(link);
    // A click on the link does not reach the row, while a click on the title does.
    EXPECT_EQ(row_clicks, 0);
    h.click(h.first(".pr-title"));
    EXPECT_EQ(row_clicks, 1);

    for (const char* url : {"", "javascript:alert(1)"}) {
        Harness g;
        g.mount<PrCard>({brief(1, 1, url)});
        // When is_web_link turns the url down no anchor is rendered at all.
        EXPECT_FALSE(g.first("a")) << url;
    }

    PrBrief hostile = brief(1, 1);
    hostile.title = "<img src=x onerror=alert(1)> \"q\" & co";
    Harness x;
    x.mount<PrCard>({hostile});
    // Markup, quotes and ampersands in the title come back as plain text.
    EXPECT_EQ(x.first(".pr-title").text(), "<img src=x onerror=alert(1)> \"q\" & co");
    EXPECT_TRUE(x.select("img").empty());
}
