// The self-check's pieces (quoted form, screen text, colour keys, image comparison, summary) and a
// whole run without an application window, with the pauses shrunk, against a recording engine.
#include "ui/terminal/controller.hpp"
#include "ui/terminal/self_check.hpp"

#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <QDir>
#include <QFile>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velkor::ui::terminal {
namespace {

using testing::rowOf;
using testing::waitUntil;

// Runs the checklist to its end with its console lines captured: those lines, or nothing when it
// did not finish.
std::optional<std::string> runToEnd(I1DogfoodChecklist& run) {
    ::testing::internal::CaptureStdout();
    // What the run prints is read after its end; the capture is closed on the timeout path too, so
    // a stuck run does not leave standard output redirected for the tests after it.
    run.run();
    const bool done = waitUntil([&] { return run.isFinished(); });
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!done) return std::nullopt;
    return out;
}

TEST(SelfCheckPieces, QuotedForm) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QString(), QStringLiteral("\"\"")},
        {QStringLiteral("line one\nline two\n"), QStringLiteral("\"line one\\nline two\\n\"")},
        {QStringLiteral("a\"b'c\\d"), QStringLiteral("\"a\\\"b\\'c\\\\d\"")},
        {QStringLiteral("\r\t") + QChar(0) + QChar(0x1b), QStringLiteral("\"\\r\\t\\0\\u{1b}\"")},
        {QStringLiteral("\u4e2d \U0001F600"), QStringLiteral("\"\u4e2d \U0001F600\"")},
    };
    for (const auto& c : cases) EXPECT_EQ(I1DogfoodChecklist::quotedForm(c.in), c.out) << c.in.toStdString();
}

TEST(SelfCheckPieces, FirstCharactersCountsCharactersNotBytes) {
    EXPECT_EQ(I1DogfoodChecklist::firstCharacters(QStringLiteral("abc"), 60), QStringLiteral("abc"));
    // U+1F600 takes two UTF-16 units in a QString, so these three characters are four units long.
    // A cut after three units would leave half a surrogate pair.
    EXPECT_EQ(I1DogfoodChecklist::firstCharacters(QStringLiteral("\u4e2d\u6587\U0001F600xyz"), 3),
              QStringLiteral("\u4e2d\u6587\U0001F600"));
    // A letter with a combining accent is one character.
    EXPECT_EQ(I1DogfoodChecklist::firstCharacters(QStringLiteral("e\u0301tait"), 2), QStringLiteral("e\u0301t"));
}

// The limit counts rows from the bottom: 2 of three rows gives the last two, a limit above the row
// count gives them all, and 0 gives an empty string. Rows are joined by newlines with none at the
// end.
TEST(SelfCheckPieces, ScreenTextKeepsTheLastRows) {
    TerminalSnapshot snap;
    EXPECT_EQ(I1DogfoodChecklist::screenText(snap, 30), QString());
    snap.rows = {rowOf("one"), rowOf("two"), rowOf("three")};
    EXPECT_EQ(I1DogfoodChecklist::screenText(snap, 30), QStringLiteral("one\ntwo\nthree"));
    EXPECT_EQ(I1DogfoodChecklist::screenText(snap, 2), QStringLiteral("two\nthree"));
    EXPECT_EQ(I1DogfoodChecklist::screenText(snap, 0), QString());
}

// The result is the longest run of written lines found in order and unbroken, not the number of
// lines present somewhere. With "two long" gone, "three" is still on screen but the answer is 1,
// since it no longer follows its predecessor.
TEST(SelfCheckPieces, LinesKeptCountsTheWrittenLinesInOrder) {
    const QStringList written = {QStringLiteral("one"), QStringLiteral("two long"), QStringLiteral("three")};
    // A wrapped row runs on into the row below it, so the two are read as one line. That joins
    // "two " and "long" into the written "two long", but turns "two long" and "three" into "two
    // longthree", which matches nothing and leaves only "one".
    auto wrapped = [](const char* text) {
        TerminalRowModel row = rowOf(text);
        row.wrapped = true;
        return row;
    };
    struct Case {
        const char* name;
        std::vector<TerminalRowModel> rows;
        int kept;
    };
    const std::vector<Case> cases{
        {"one row each", {rowOf("$ cmd"), rowOf("one"), rowOf("two long"), rowOf("three"), rowOf("$ ")}, 3},
        {"a line on two rows", {rowOf("one"), wrapped("two "), rowOf("long"), rowOf("three")}, 3},
        {"a line gone", {rowOf("one"), rowOf("three")}, 1},
        {"line ends lost", {rowOf("onetwo longthree")}, 0},
        {"two lines joined", {rowOf("one"), wrapped("two long"), rowOf("three")}, 1},
        {"the best run counts", {rowOf("one"), rowOf("x"), rowOf("one"), rowOf("two long"), rowOf("three")}, 3},
    };
    for (const Case& c : cases) {
        // A fresh snapshot for each case keeps the rows of one from reaching the next; the case
        // name in the message tells which one failed.
        TerminalSnapshot snap;
        snap.rows = c.rows;
        EXPECT_EQ(I1DogfoodChecklist::linesKept(snap, written), c.kept) << c.name;
    }
    EXPECT_EQ(I1DogfoodChecklist::stormLines().size(), I1DogfoodChecklist::kStormLines);
    // The first line is nine characters of label and twelve zeros, 21 in all, so a line cut short
    // or joined to another can be told from a whole one.
    EXPECT_EQ(I1DogfoodChecklist::stormLines().front(), QStringLiteral("storm-01 ") + QString(12, QLatin1Char('0')));
}

// The prefix carries the kind of colour, so equal indexes in the 16-colour and the 256-colour
// palette stay separate keys. Default-coloured cells share one key.
TEST(SelfCheckPieces, ColourKeysOfXCells) {
    EXPECT_EQ(I1DogfoodChecklist::colorKey(TerminalColor::ansi16(3)), QStringLiteral("16:3"));
    EXPECT_EQ(I1DogfoodChecklist::colorKey(TerminalColor::ansi256(200)), QStringLiteral("256:200"));
    EXPECT_EQ(I1DogfoodChecklist::colorKey(TerminalColor::rgb(255, 0, 7)), QStringLiteral("rgb:255,0,7"));
    EXPECT_EQ(I1DogfoodChecklist::colorKey(TerminalColor::defaultColor()), QStringLiteral("default"));

    // 199 palette colours plus any number of default-coloured X cells: 200 keys.
    TerminalRowModel row;
    for (int i = 0; i < 199; ++i) {
        TerminalCellModel x;
        x.text = "X";
        x.fg = TerminalColor::ansi256(static_cast<std::uint8_t>(i));
        row.cells.push_back(x);
    }
    TerminalSnapshot snap;
    snap.rows = {row, rowOf("XXXX"), rowOf("Y")};
    // A reach of 12 rows takes in all three: 199 palette keys and one "default" key from the four
    // X cells.
    EXPECT_EQ(I1DogfoodChecklist::distinctColorKeys(snap, 12), 200);
    // The reach counts from the bottom, so 2 covers just "XXXX" and "Y" and leaves the single
    // default key.
    EXPECT_EQ(I1DogfoodChecklist::distinctColorKeys(snap, 2), 1);  // the palette row is out of reach
    // Both default-coloured rows go, which takes the 200th key away and leaves the 199 of the
    // palette row.
    snap.rows.pop_back();
    snap.rows.pop_back();
    EXPECT_EQ(I1DogfoodChecklist::distinctColorKeys(snap, 12), 199);
}

TEST(SelfCheckPieces, SameImageComparesPixelBytes) {
    QImage a(8, 8, QImage::Format_ARGB32);
    a.fill(Qt::red);
    // copy() makes a deep copy, so b equals a by its content and not because the two share pixel
    // data.
    QImage b = a.copy();
    QImage c = a.copy();
    // One changed pixel out of 64 must be enough to tell the images apart.
    c.setPixelColor(3, 3, Qt::blue);
    // Same format and fill but one row taller: the size has to count as well. Two null images are
    // equal, while a null image and a real one differ in either order.
    QImage d(8, 9, QImage::Format_ARGB32);
    d.fill(Qt::red);
    EXPECT_TRUE(I1DogfoodChecklist::sameImage(QImage(), QImage()));
    EXPECT_FALSE(I1DogfoodChecklist::sameImage(a, QImage()));
    EXPECT_FALSE(I1DogfoodChecklist::sameImage(QImage(), a));
    EXPECT_TRUE(I1DogfoodChecklist::sameImage(a, b));
    EXPECT_FALSE(I1DogfoodChecklist::sameImage(a, c));
    EXPECT_FALSE(I1DogfoodChecklist::sameImage(a, d));
}

TEST(SelfCheckPieces, SummaryKeysSortedWithJsonTypes) {
    const std::vector<CheckResult> results = {{QStringLiteral("first"), true, QStringLiteral("n/a")},
                                              {QStringLiteral("second \u2014 \"q\""), false, QStringLiteral("x=1")}};
    // Key order is checked on the raw text because nlohmann's default object type sorts its keys
    // while parsing, so the parsed form would look sorted whatever was written.
    const QByteArray text = I1DogfoodChecklist::summaryJson(results, false);
    // This finds the first occurrence, so the member keys are compared inside the first result.
    // The quotes in the search text keep "pass" from matching within "overall_pass".
    const auto at = [&](const char* key) { return text.indexOf(key); };
    EXPECT_LT(at("\"checks_passed\""), at("\"checks_total\""));
    EXPECT_LT(at("\"checks_total\""), at("\"overall_pass\""));
    EXPECT_LT(at("\"overall_pass\""), at("\"results\""));
    EXPECT_LT(at("\"detail\""), at("\"name\""));
    EXPECT_LT(at("\"name\""), at("\"pass\""));
    EXPECT_TRUE(text.contains("\n      \"detail\": \"n/a\""));  // one member per line, nested indent
    const auto json = nlohmann::json::parse(text.toStdString());
    EXPECT_TRUE(json["overall_pass"].is_boolean());
    EXPECT_EQ(json["checks_passed"], 1);
    EXPECT_TRUE(json["checks_total"].is_number_integer());
    EXPECT_EQ(json["checks_total"], 2);
    EXPECT_EQ(json["results"][1]["pass"], false);
    // The dash and the inner quotes must come back intact, which shows that names are escaped on
    // the way out.
    EXPECT_EQ(json["results"][1]["name"], "second \u2014 \"q\"");
}

TEST(SelfCheckRun, WithoutAWindowRecordsFifteenResultsAndFallsBackToTheScreen) {
    velkor::testing::TempDir dir;
    // Both variables must be set before applyEnvironmentSettings() is called below. The folder
    // named here is the one the run is later expected to type after cd.
    velkor::testing::ScopedEnv project("VELKOR_TERM_PROJECT_DIR", (dir.path() / "VELKOR").string());
    // A scale of 0.001 turns a pause of one second into one millisecond.
    velkor::testing::ScopedEnv scale("VELKOR_TERM_I1_PAUSE_SCALE", "0.001");
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    I1DogfoodChecklist run(controller, QString::fromStdString(dir.path().string()) + "/");
    run.applyEnvironmentSettings();
    const auto captured = runToEnd(run);
    ASSERT_TRUE(captured);
    const std::string& out = *captured;

    const auto& results = run.results();
    // Fatal on a mismatch, because the fixed indexes below would otherwise reach past the end.
    ASSERT_EQ(results.size(), 15u);
    EXPECT_EQ(results[12].name, QStringLiteral("resize storm: could not locate app window"));
    EXPECT_FALSE(results[12].pass);
    EXPECT_EQ(results[12].detail, QStringLiteral("no window titled 'Operations IDE' found"));
    // The recording engine runs no editor, so there is no saved text to read back and the detail
    // shows an empty quoted string.
    EXPECT_EQ(results[0].detail, QStringLiteral("file=\"\""));
    // The count is taken from the results themselves, so the completion line and the list have to
    // agree.
    const auto passed = std::count_if(results.begin(), results.end(), [](const CheckResult& r) { return r.pass; });

    // Standard output: result lines and the completion line only.
    const std::string completion = "[I1-DOGFOOD] DOGFOOD_COMPLETE overall=FAIL (" + std::to_string(passed) + "/15 checks passed)\n";
    // Without this check a short output would make the size subtraction below wrap around, and
    // substr would throw.
    ASSERT_GE(out.size(), completion.size());
    EXPECT_EQ(out.substr(out.size() - completion.size()), completion);
    EXPECT_NE(out.find("[I1-DOGFOOD] FAIL: resize storm: could not locate app window \u2014 no window titled"), std::string::npos);
    // Screenshot lines and the start line go to the log only; standard output must stay free of
    // them.
    EXPECT_EQ(out.find("screenshot"), std::string::npos);
    EXPECT_EQ(out.find("starting at"), std::string::npos);

    // The log: start line first, a warning right before every screenshot line, completion last.
    const QStringList& log = run.log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.front().startsWith(QStringLiteral("[I1-DOGFOOD] starting at ")));
    // The start time is written with a zero offset, that is, in UTC.
    EXPECT_TRUE(log.front().endsWith(QStringLiteral(" +0000")));
    EXPECT_EQ(log.back(), QString::fromStdString(completion).trimmed());
    int shots = 0;
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (!log[i].startsWith(QStringLiteral("[I1-DOGFOOD] screenshot -> "))) continue;
        ++shots;
        // There must be a line before this one, since log[i - 1] is read next.
        ASSERT_GT(i, 0);
        EXPECT_EQ(log[i - 1], QStringLiteral("[I1-DOGFOOD] WARNING: Operations IDE window not found; screenshot fell back "
                                             "to full-screen capture"));
        // The resize group stops at the missing window, so its closing screenshot is not taken.
        EXPECT_FALSE(log[i].contains(QStringLiteral("12-post-resize-storm")));
    }
    // The tmux group adds one screenshot, and it is taken only where tmux is installed.
    EXPECT_EQ(shots, I1DogfoodChecklist::tmuxInstalled() ? 12 : 11);

    // The files: the log byte for byte, and the summary.
    QFile logFile(QString::fromStdString((dir.path() / "i1-dogfood.log").string()));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    // Every log line ends in a newline, the last one included, hence the extra one after the join.
    EXPECT_EQ(QString::fromUtf8(logFile.readAll()), log.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QFile summary(QString::fromStdString((dir.path() / "i1-dogfood-summary.json").string()));
    ASSERT_TRUE(summary.open(QIODevice::ReadOnly));
    const auto json = nlohmann::json::parse(summary.readAll().toStdString());
    EXPECT_EQ(json["overall_pass"], false);
    EXPECT_EQ(json["checks_total"], 15);

    // What was typed: the editor's insert in one write, the project folder, nothing after the
    // missing window in the resize group.
    const auto calls = engine->callsSnapshot();
    // The comparison is with a whole recorded call, so text sent in two writes would not be found.
    const auto typed = [&](const std::string& text) { return std::find(calls.begin(), calls.end(), "input:" + text) != calls.end(); };
    // The editor's file is in a folder of the run's own, gone with the run.
    const std::string vi = "input:vi '";
    const auto editor = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(vi); });
    ASSERT_NE(editor, calls.end());
    ASSERT_TRUE(editor->ends_with("'\r")) << *editor;
    // Cuts the path out of "input:vi '<path>'\r": the prefix goes at the front, and 2 characters,
    // the closing quote and the carriage return, go at the end.
    const std::filesystem::path file(editor->substr(vi.size(), editor->size() - vi.size() - 2));
    EXPECT_EQ(file.filename(), "velkor_i1_dogfood_vi.txt");
    // Two levels up from the file is the temporary folder, with the run's own folder in between.
    EXPECT_EQ(file.parent_path().parent_path(), QDir::tempPath().toStdString());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("velkor-self-check-")) << file;
    // The run object is still alive here, so the folder must be removed when the run finishes and
    // not only by a destructor.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    // Lines are parted by a carriage return, as the Enter key sends it, and the closing ESC leaves
    // the editor's insert mode.
    EXPECT_TRUE(typed("line one\rline two\rline three\x1b"));
    EXPECT_TRUE(typed("cd " + (dir.path() / "VELKOR").string() + "\r"));
    EXPECT_FALSE(typed("echo RESIZE_STORM_SURVIVED\r"));
    EXPECT_TRUE(typed("for i in {1..200}; do echo Line-$i; done\r"));
}

// A shell that never answers still echoes what is typed: checks on such a screen must fail.
TEST(SelfCheckRun, TheEchoOfATypedCommandPassesNoCheck) {
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    // Each row is a prompt with the typed command behind it, and no output follows. A check that
    // merely searched the screen for LESS_EXIT_OK would find it inside the echoed command.
    TerminalSnapshot echo;
    for (const char* line : {"$ less /usr/share/dict/words", "$ echo LESS_EXIT_OK", "$ tmux attach -t i1dogfood",
                             "$ echo RESIZE_STORM_SURVIVED", "$ "})
        echo.rows.push_back(rowOf(line));
    engine->picture = echo;
    controller.publish(echo);
    I1DogfoodChecklist run(controller, QString());
    run.setPauseScale(0.001);
    ASSERT_TRUE(runToEnd(run));
    const auto& r = run.results();
    ASSERT_EQ(r.size(), 15u);
    // Results 3 to 5 must fail on this screen; result 6 is held to the same only where tmux is
    // installed.
    for (std::size_t i : {3u, 4u, 5u}) EXPECT_FALSE(r[i].pass) << r[i].name.toStdString();
    if (I1DogfoodChecklist::tmuxInstalled()) {
        EXPECT_FALSE(r[6].pass);
    }
}

TEST(SelfCheckRun, MissingOutputFolderWritesNothingAndStillFinishes) {
    velkor::testing::TempDir dir;
    auto engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController controller(engine);
    // The path is only composed here, not created, and the run must not create it either: all 15
    // results are still recorded, but no folder appears.
    const auto missing = dir.path() / "missing";
    I1DogfoodChecklist run(controller, QString::fromStdString(missing.string()));
    run.setPauseScale(0.001);
    ASSERT_TRUE(runToEnd(run));
    EXPECT_EQ(run.results().size(), 15u);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace velkor::ui::terminal
