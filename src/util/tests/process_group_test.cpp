#include "util/line_reader.hpp"
#include "util/process.hpp"

#include "../../../tests/support/child_checks.hpp"
#include "../../../tests/support/stand_ins.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
using namespace velkor::util;
using namespace boost::asio::experimental::awaitable_operators;
using velkor::testing::eventually;
using velkor::testing::live_in_group;
using velkor::testing::zombie_children;

namespace {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> body) {
    auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

ProcessOptions group_sh(std::string script) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", std::move(script)};
    o.new_process_group = true;
    return o;
}

// Everything the child started is gone, and nothing is left to reap.
void expect_group_gone(pid_t pgid) {
    EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; })) << live_in_group(pgid) << " left";
    EXPECT_TRUE(eventually([] { return reaper_pending() == 0 && zombie_children() == 0; }));
}

asio::awaitable<std::optional<std::string>> first_line(ChildProcess& child) {
    LineReader reader(*child.take_stdout());
    co_return co_await reader.next_line();
}

}  // namespace

TEST(ProcessGroup, DroppedHandleEndsTheWholeGroup) {
    // Background jobs that end on SIGTERM, and one that ignores it (SIGKILL after the grace).
    for (const std::string script : {"sleep 1000 & sleep 1000 & echo ready; wait",
                                     "(trap '' TERM; exec sleep 1000) & echo ready; wait"}) {
        asio::io_context io;
        pid_t pgid = -1;
        {
            auto child = ChildProcess::spawn(io.get_executor(), group_sh(script));
            ASSERT_TRUE(child.has_value());
            pgid = child->id();
            EXPECT_EQ(run(io, first_line(*child)), std::optional<std::string>("ready"));
            // The supervisor that leads the group, the shell and its jobs.
            EXPECT_EQ(live_in_group(pgid), script.starts_with("sleep") ? 4 : 3);
        }
        expect_group_gone(pgid);
    }
}

// A kill is the whole group's at once, the program and its jobs with the supervisor: none is
// left unwatched while the handle is still held.
TEST(ProcessGroup, AKillEndsTheWholeGroup) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), group_sh("(trap '' TERM; exec sleep 1000) & echo ready; wait"));
    ASSERT_TRUE(child.has_value());
    const pid_t pgid = child->id();
    EXPECT_EQ(run(io, first_line(*child)), std::optional<std::string>("ready"));
    ASSERT_TRUE(child->kill().has_value());
    const auto status = run(io, child->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; })) << live_in_group(pgid) << " left";
    if (live_in_group(pgid) != 0) ::kill(-pgid, SIGKILL);
}

TEST(ProcessGroup, AChildThatExitsLeavingItsPipeHeldIsDoneWithItsOutput) {
    asio::io_context io;
    pid_t pgid = -1;
    {
        // The background job holds standard output open long after the child itself is gone.
        auto child = ChildProcess::spawn(io.get_executor(), group_sh("sleep 1000 & echo answer; echo more; exit 3"));
        ASSERT_TRUE(child.has_value());
        pgid = child->id();
        LineReader reader(*child->take_stdout());
        std::vector<std::string> lines;
        Result<ExitStatus> status = ExitStatus{};
        auto read_all = [&]() -> asio::awaitable<void> {
            while (auto line = co_await reader.next_line()) lines.push_back(*line);
        };
        auto watch = [&]() -> asio::awaitable<void> {
            status = co_await child->wait();
            reader.writer_exited();
        };
        run(io, read_all() && watch());
        EXPECT_EQ(lines, (std::vector<std::string>{"answer", "more"}));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code(), 3);
        // The group's id is still its own, and the job still runs, watched by the supervisor.
        EXPECT_EQ(live_in_group(pgid), 2);
    }
    expect_group_gone(pgid);

    // A run to completion on the calling thread is done when its program is, and a job that
    // the program left behind, deaf to SIGTERM, is ended with the group all the same.
    auto ran = run_output(group_sh("(trap '' TERM; exec sleep 1000) >/dev/null 2>&1 & echo $!; exit 4"),
                          std::chrono::seconds(60));
    ASSERT_TRUE(ran.has_value());
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->status.code(), 4);
    const pid_t job = std::atoi(ran->out.c_str());
    ASSERT_GT(job, 0) << ran->out;
    EXPECT_TRUE(eventually([&] { return !velkor::testing::process_alive(job); })) << "the job outlived its run";
    if (velkor::testing::process_alive(job)) ::kill(job, SIGKILL);

    // The same for a whole run, whose output is kept only up to its limit.
    auto out = run(io, async_output(group_sh("sleep 1000 & head -c 100000 /dev/zero; echo oops >&2"), 10));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, std::string(10, '\0'));
    EXPECT_EQ(out->err, "oops\n");
    EXPECT_TRUE(out->status.success());
    EXPECT_TRUE(eventually([] { return reaper_pending() == 0 && zombie_children() == 0; }));
}

TEST(ProcessGroup, TheEndOfTheProgramEndsEveryGroup) {
    if (const char* pid_file = std::getenv("VELKOR_GROUP_AT_EXIT")) {
        // The program started below: it starts a group, keeps its handle and ends.
        asio::io_context io;
        auto child = ChildProcess::spawn(
            io.get_executor(), group_sh("sleep 1000 & (trap '' TERM; exec sleep 1000) & echo ready; wait"));
        if (!child || run(io, first_line(*child)) != std::optional<std::string>("ready")) std::_Exit(2);
        std::ofstream(pid_file) << child->id() << "\n";
        std::exit(0);
    }
    velkor::testing::TempDir tmp;
    const auto pid_file = tmp / "pid";
    ProcessOptions again;
    again.argv = {"/proc/self/exe", "--gtest_filter=ProcessGroup.TheEndOfTheProgramEndsEveryGroup"};
    again.env_set = {{"VELKOR_GROUP_AT_EXIT", pid_file.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto ran = run_output(again, std::chrono::seconds(60));
    ASSERT_TRUE(ran.has_value());
    ASSERT_TRUE(ran->status.success()) << ran->out << ran->err;
    const pid_t pgid = std::stoi(velkor::testing::read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; })) << live_in_group(pgid) << " left";
}

// A program killed outright (a crash, SIGKILL) ends nothing itself: each group's supervisor ends
// it, including a process that ignores SIGTERM. The group is started from a thread that has ended
// by then, as a pool's worker thread may, which must not end the group early.
TEST(ProcessGroup, AProgramKilledOutrightStillEndsEveryGroup) {
    if (const char* pid_file = std::getenv("VELKOR_GROUP_KILLED")) {
        asio::io_context io;
        std::optional<Result<ChildProcess>> child;
        std::thread([&] {
            child.emplace(ChildProcess::spawn(
                io.get_executor(), group_sh("sleep 1000 & (trap '' TERM; exec sleep 1000) & echo ready; wait")));
        }).join();
        if (!*child || run(io, first_line(**child)) != std::optional<std::string>("ready")) std::_Exit(2);
        const std::string partial = std::string(pid_file) + ".partial";
        std::ofstream(partial) << (*child)->id() << "\n";
        std::filesystem::rename(partial, pid_file);
        for (;;) ::pause();
    }
    velkor::testing::TempDir tmp;
    const auto pid_file = tmp / "pid";
    ProcessOptions again;
    again.argv = {"/proc/self/exe", "--gtest_filter=ProcessGroup.AProgramKilledOutrightStillEndsEveryGroup"};
    again.env_set = {{"VELKOR_GROUP_KILLED", pid_file.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    again.out = Stdio::Null;
    auto program = spawn_child(again);
    ASSERT_TRUE(program.has_value()) << program.error().message();
    const bool ready = eventually([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(30));
    const pid_t pgid = ready ? std::stoi(velkor::testing::read_file(pid_file)) : -1;
    // The spawning thread is gone, the group is not.
    const int alive = ready ? live_in_group(pgid) : 0;
    ::kill(program->pid, SIGKILL);
    while (::waitpid(program->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(ready) << "the program did not start its group";
    EXPECT_GE(alive, 3);
    EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; }, std::chrono::seconds(3)))
        << live_in_group(pgid) << " still alive 3 s after the program was killed";
    if (live_in_group(pgid) != 0) ::kill(-pgid, SIGKILL);
}
