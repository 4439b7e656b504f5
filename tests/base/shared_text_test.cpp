/*
 * Checks base::SharedText through its assertions: a copy keeps its text while the value it came
 * from grows, and growing a copy never changes another one. This holds whether the copy was left
 * behind, or its buffer was grown by a copy that has since gone. tail_since gives the text added
 * since an earlier value when that value's text is a prefix of this one's, even from another
 * buffer, and nullopt otherwise. Equality compares text only.
 */
#include "base/shared_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using base::SharedText;

namespace {

TEST(SharedText, CopiesKeepTheirTextWhileAnotherGrows) {
    SharedText log("one\n");
    const SharedText before = log;
    log += "two\n";
    log.push_back('!');
    EXPECT_EQ(log, "one\ntwo\n!");
    EXPECT_EQ(before, "one\n") << "a copy taken earlier never changes";

    // A copy that was left behind moves to its own buffer when it grows.
    SharedText other = before;
    other += "else";
    EXPECT_EQ(other, "one\nelse");
    EXPECT_EQ(log, "one\ntwo\n!");
    EXPECT_EQ(before, "one\n");

    // So does one whose buffer was grown by a copy that has gone since.
    SharedText left = log;
    {
        SharedText ahead = log;
        ahead += " and more";
    }
    left += "?";
    EXPECT_EQ(left, "one\ntwo\n!?");

    // Appending its own text.
    SharedText self("ab");
    // The appended view is of the same value, and the result holds it exactly once more: "ab"
    // becomes "abab".
    self += self.view();
    EXPECT_EQ(self, "abab");
    SharedText behind = self;
    self += "x";
    // behind starts like self, which has grown on to "ababx". Doubling behind's own "abab" gives
    // "abababab" and leaves self as it was.
    behind += behind.view();
    EXPECT_EQ(behind, "abababab");
    EXPECT_EQ(self, "ababx");

    log = std::string("replaced");
    EXPECT_EQ(log, "replaced");
    EXPECT_EQ(before, "one\n");
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log, SharedText());
    EXPECT_EQ(SharedText(""), SharedText());
}

TEST(SharedText, TailSinceAnEarlierValue) {
    SharedText a("start ");
    const SharedText a0 = a;
    a += "more";
    const SharedText a1 = a;
    SharedText same_text(std::string("start more"));  // equal text, another buffer
    struct Case {
        SharedText now, earlier;
        std::optional<std::string> tail;
        const char* what;
    } cases[] = {
        {a1, a0, "more", "grown in place"},
        {a1, a1, "", "unchanged"},
        {a0, a1, std::nullopt, "shorter"},
        {a1, SharedText(), "start more", "from nothing"},
        {same_text, a0, "more", "another buffer with the same start"},
        {SharedText("stop more"), a0, std::nullopt, "another buffer, another start"},
        {SharedText("start"), a0, std::nullopt, "cut short"},
    };
    for (const auto& c : cases) {
        auto t = c.now.tail_since(c.earlier);
        ASSERT_EQ(t.has_value(), c.tail.has_value()) << c.what;
        if (t) {
            EXPECT_EQ(*t, *c.tail) << c.what;
        }
    }
    EXPECT_EQ(same_text, a1) << "equal text compares equal whatever the buffer";
    EXPECT_NE(a0, a1);
}

}  // namespace
