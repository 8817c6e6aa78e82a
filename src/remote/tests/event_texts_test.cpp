#include "remote/event_texts.hpp"

#include <gtest/gtest.h>

namespace velkor::remote {
namespace {

events::HarnessEvent delta(const std::string& text) { return events::HarnessEvent{events::TextDelta{"t", 0, text}}; }

TEST(EventTexts, EachEventIsWrittenOnceForEverySession) {
    EventTexts texts;
    const auto first = texts.text(7, delta("one"));
    EXPECT_NE(first->find("\"text\":\"one\""), std::string::npos);
    EXPECT_EQ(texts.text(7, delta("one")).get(), first.get());
    EXPECT_NE(texts.text(8, delta("two")).get(), first.get());
    // A session that lets the text go at once (it was closed for it) leaves it to the next.
    const std::weak_ptr<const std::string> let_go = texts.text(9, delta("three"));
    ASSERT_FALSE(let_go.expired());
    EXPECT_EQ(texts.text(9, delta("three")), let_go.lock());
}

}  // namespace
}  // namespace velkor::remote
