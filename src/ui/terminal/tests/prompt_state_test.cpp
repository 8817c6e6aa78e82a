// When the shell counts as sitting at its prompt with an empty line, from its output and input.
#include "ui/terminal/prompt_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::ui::terminal {
namespace {

// Steps: "o:<text>" is shell output, "i:<text>" is typed input.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    ShellPromptState::Reading expected;
};

TEST(ShellPromptStateTest, FollowsMarksAndTypedInput) {
    const std::string mark = "\x1b]7;file://h/tmp\x07";
    const Case cases[] = {
        {"nothing yet", {"o:starting\r\n"}, {false, false, false}},
        {"a prompt", {"o:" + mark + "$ "}, {true, true, true}},
        {"a mark split over chunks", {"o:x\x1b]", "o:7;file://h/\x07$ "}, {true, true, true}},
        {"an escape that is not the mark", {"o:\x1b]0;title\x07\x1b[1m$ "}, {false, false, false}},
        {"typed at the prompt", {"o:" + mark + "$ ", "i:rm -f keep.txt "}, {true, true, false}},
        {"a command entered", {"o:" + mark + "$ ", "i:sleep 5\r"}, {true, false, true}},
        {"the next prompt after it", {"o:" + mark + "$ ", "i:ls\r", "o:a b\r\n" + mark + "$ "}, {true, true, true}},
        {"typed ahead while a command ran", {"o:" + mark + "$ ", "i:sleep 5\r", "i:abc", "o:" + mark + "$ "},
         {true, true, false}},
        {"typed ahead in the same write", {"o:" + mark + "$ ", "i:ls\rabc", "o:" + mark + "$ "}, {true, true, false}},
        {"Ctrl+C drops the line", {"o:" + mark + "$ ", "i:abc", "i:\x03", "o:^C\r\n" + mark + "$ "}, {true, true, true}},
        {"backspace still counts", {"o:" + mark + "$ ", "i:a\x7f"}, {true, true, false}},
    };
    for (const auto& c : cases) {
        ShellPromptState state;
        for (const auto& step : c.steps) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(step.data() + 2);
            if (step[0] == 'o') state.output(data, step.size() - 2);
            else state.input(data, step.size() - 2);
        }
        const auto r = state.read();
        EXPECT_EQ(r.sawPrompt, c.expected.sawPrompt) << c.name;
        EXPECT_EQ(r.atPrompt, c.expected.atPrompt) << c.name;
        if (c.expected.atPrompt) {
            EXPECT_EQ(r.lineEmpty, c.expected.lineEmpty) << c.name;
        }
    }
    ShellPromptState state;
    state.output(reinterpret_cast<const std::uint8_t*>(mark.data()), mark.size());
    state.reset();
    EXPECT_EQ(state.read(), ShellPromptState::Reading{});
}

}  // namespace
}  // namespace velkor::ui::terminal
