// When the shell counts as sitting at its prompt with an empty line, from its output and input.
#include "ui/terminal/prompt_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::ui::terminal {
namespace {

// Steps: "o:<text>" is shell output; "i:<text>" is typed input while the terminal collects lines
// (canonical, with signal keys), "k:<text>" while a program reads keys one at a time, "e:<text>"
// while the shell's own line editor does, "n:<text>" while the terminal collects lines but keeps
// them past a signal key; "r:" is a new shell.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    ShellPromptState::Reading expected;
};

void apply(ShellPromptState& state, const std::string& step) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(step.data() + 2);
    const std::size_t size = step.size() - 2;
    ShellPromptState::KeyMode mode;
    switch (step[0]) {
    case 'o': state.output(data, size); return;
    case 'r': state.reset(); return;
    case 'k': mode.lineMode = false; break;
    case 'e':
        mode.lineMode = false;
        mode.shellReads = true;
        break;
    case 'n': mode.flushOnSignal = false; break;
    default: break;
    }
    state.input(data, size, mode);
}

TEST(ShellPromptStateTest, FollowsMarksAndTypedInput) {
    const std::string mark = "\x1b]7777;prompt\x07\x1b]7;file://h/tmp\x07";
    const std::string drawn = "\x1b]7777;prompt-drawn\x07";
    const std::string otherReport = "\x1b]7;file://h/tmp\x07";
    const std::string otherDrawn = "\x1b]133;A\x07";
    const std::string run = "i:__velkor_run_begin '' 'vim x' __M__ && eval \"$__velkor_run_command\"\n";
    const Case cases[] = {
        {"nothing yet", {"o:starting\r\n"}, {false, false, false}},
        {"a prompt", {"o:" + mark + "$ "}, {true, true, true}},
        {"a mark split over chunks", {"o:x\x1b]", "o:7777;prom", "o:pt\x07$ "}, {true, true, true}},
        // Marks that other shells' integrations print (one started by `exec ssh`) are no prompt of
        // a shell with the functions RUN types.
        {"another integration's directory report", {"o:" + otherReport + "$ "}, {false, false, false, true}},
        {"another integration's prompt start", {"o:" + otherDrawn + "$ "}, {false, false, false, true}},
        {"another integration's marks after a line", {"o:" + mark + "$ ", "i:exec ssh h\r", "o:" + otherReport + otherDrawn + "$ "},
         {true, false, false, true}},
        {"another integration's marks at a prompt", {"o:" + mark + "$ " + otherDrawn + otherReport}, {true, true, true, false}},
        {"the integration's prompt after them", {"o:" + otherReport, "o:" + mark + "$ "}, {true, true, true, false}},
        {"an escape that is not the mark", {"o:\x1b]0;title\x07\x1b[1m$ "}, {false, false, false}},
        {"typed at the prompt", {"o:" + mark + "$ ", "i:rm -f keep.txt "}, {true, true, false}},
        {"a command entered", {"o:" + mark + "$ ", "i:sleep 5\r"}, {true, false, true}},
        {"the next prompt after it", {"o:" + mark + "$ ", "i:ls\r", "o:a b\r\n" + mark + "$ "}, {true, true, true}},
        {"typed ahead while a command ran", {"o:" + mark + "$ ", "i:sleep 5\r", "i:abc", "o:" + mark + "$ "},
         {true, true, false}},
        {"typed ahead in the same write", {"o:" + mark + "$ ", "i:ls\rabc", "o:" + mark + "$ "}, {true, true, false}},
        {"Ctrl+C at a prompt holding text", {"o:" + mark + "$ ", "i:abc", "i:\x03", "o:^C\r\n" + mark + "$ "},
         {true, true, true}},
        {"backspace still counts", {"o:" + mark + "$ ", "i:a\x7f"}, {true, true, false}},
        // The terminal throws away the keys waiting to be read when Ctrl+C interrupts the command.
        {"Ctrl+C during a command", {"o:" + mark + "$ ", "i:sleep 5\r", "i:\x03", "o:^C\r\n" + mark + "$ "},
         {true, true, true}},
        {"typed ahead, then Ctrl+C", {"o:" + mark + "$ ", "i:sleep 5\r", "i:abc\x03", "o:" + mark + "$ "},
         {true, true, true}},
        {"Ctrl+C after text, in one write", {"o:" + mark + "$ ", "i:sleep 5\r", "i:abc\x03xyz", "o:" + mark + "$ "},
         {true, true, false}},
        {"Ctrl+C where the terminal keeps the keys", {"o:" + mark + "$ ", "i:sleep 5\r", "n:abc\x03", "o:" + mark + "$ "},
         {true, true, false}},
        {"keys read by a program before its exit", {"o:" + mark + "$ ", "i:less f\r", "k:jjq", "o:" + mark + "$ "},
         {true, true, true}},
        {"Ctrl+C read by a program", {"o:" + mark + "$ ", "i:vim f\r", "k:\x03:q!\r", "o:" + mark + "$ "},
         {true, true, true}},
        // The shell's line editor reads keys before the window has read its prompt's mark.
        {"keys the line editor took before its mark was read", {"o:" + mark + "$ ", "i:ls\r", "e:rm -rf x ", "o:" + mark + "$ "},
         {true, true, false}},
        {"the line editor's line dropped by Ctrl+C", {"o:" + mark + "$ ", "i:ls\r", "e:rm -rf x\x03", "o:" + mark + "$ "},
         {true, true, true}},
        {"a continuation line is no prompt", {"o:" + mark + "$ ", "i:echo 'a\r", "o:> ", "k:b"}, {true, false, false}},
        {"Ctrl+C at a continuation line", {"o:" + mark + "$ ", "i:echo 'a\r", "o:> ", "k:b\x03", "o:" + mark + "$ "},
         {true, true, true}},
        // Text left on a continuation line cannot be told from keys for the next prompt.
        {"text on a continuation line", {"o:" + mark + "$ ", "i:echo 'a\r", "o:> ", "e:b'\r", "o:a\r\nb\r\n" + mark + "$ "},
         {true, true, false}},
        // bash drops a line whose history expansion failed and draws a fresh prompt without its hooks.
        {"a line the shell rejected", {"o:" + mark + drawn + "$ ", "i:echo !x\r", "o:bash: !x: event not found\r\n" + drawn + "$ "},
         {true, true, true}},
        {"a prompt drawn again over its line", {"o:" + mark + drawn + "$ ", "i:rm -rf x", "o:\r" + drawn + "$ rm -rf x"},
         {true, true, false}},
        {"a drawn prompt split over chunks", {"o:" + mark + drawn + "$ ", "i:ls\r", "o:\x1b]7777;pro", "o:mpt-drawn\x07$ "},
         {true, true, true}},
        {"a new line that starts with text", {"o:" + mark + "$ echo hi\x1b]7777;line-holds-text\x07"}, {true, true, false}},
        {"a line with text told while none waits", {"o:" + mark + "$ ", "i:ls\r", "o:\x1b]7777;line-holds-text\x07", "o:" + mark + "$ "},
         {true, true, true}},
        {"Ctrl+O brings back a line from the history", {"o:" + mark + "$ ", "i:\x0f", "o:" + mark + "$ ls"},
         {true, true, false}},
        // The command of a RUN that timed out still reads keys; the operator ends it.
        {"a run that timed out", {"o:" + mark + "$ ", run, "k::q!\r", "o:" + mark + "$ "}, {true, true, true}},
        {"a run that timed out, still running", {"o:" + mark + "$ ", run, "o:screen"}, {true, false, false}},
        {"a run whose shell ended", {"o:" + mark + "$ ", run, "r:"}, {false, false, false}},
        {"the next shell's prompt", {"o:" + mark + "$ ", run, "i:abc", "r:", "o:" + mark + "$ "}, {true, true, true}},
    };
    for (const auto& c : cases) {
        ShellPromptState state;
        for (const auto& step : c.steps) apply(state, step);
        const auto r = state.read();
        EXPECT_EQ(r.sawPrompt, c.expected.sawPrompt) << c.name;
        EXPECT_EQ(r.atPrompt, c.expected.atPrompt) << c.name;
        EXPECT_EQ(r.otherPrompt, c.expected.otherPrompt) << c.name;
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
