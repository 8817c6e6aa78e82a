#include "util/line_reader.hpp"
#include "util/process.hpp"

#include "../../../tests/support/child_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <future>

namespace asio = boost::asio;
using namespace velkor::util;
using velkor::testing::open_fd_count;
using velkor::testing::zombie_children;

namespace {

// Runs one coroutine to completion on a fresh io_context.
template <typename T>
T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    return fut.get();
}

ProcessOptions sh(std::string script, Stdio in = Stdio::Null) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", std::move(script)};
    o.in = in;
    return o;
}

}  // namespace

TEST(Process, PipesLinesAndEndOfInput) {
    // cat ends only when its input ends: waiting closes our end of standard input.
    auto lines = run<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        ProcessOptions o;
        o.argv = {"cat"};
        o.in = Stdio::Pipe;
        auto child = ChildProcess::spawn(ex, o);
        EXPECT_TRUE(child.has_value());
        auto in = child->take_stdin();
        EXPECT_TRUE(in.has_value());
        EXPECT_FALSE(child->take_stdin().has_value());
        std::string data = "one\r\ntwo\n\nthree";
        co_await asio::async_write(*in, asio::buffer(data), asio::use_awaitable);
        in.reset();
        LineReader reader(*child->take_stdout());
        std::vector<std::string> out;
        while (auto line = co_await reader.next_line()) out.push_back(*line);
        auto status = co_await child->wait();
        EXPECT_TRUE(status.has_value() && status->success());
        co_return out;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(Process, WaitClosesUntakenStdinSoReadersFinish) {
    auto status = run<Result<ExitStatus>>([]() -> asio::awaitable<Result<ExitStatus>> {
        auto ex = co_await asio::this_coro::executor;
        auto o = sh("cat >/dev/null; exit 3", Stdio::Pipe);
        auto child = ChildProcess::spawn(ex, o);
        co_return co_await child->wait();
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 3);
    EXPECT_FALSE(status->success());
}

TEST(Process, SpawnFailuresCarryTheOsError) {
    asio::io_context io;
    ProcessOptions o;
    o.argv = {"velkor-no-such-program-xyz"};
    auto r = ChildProcess::spawn(io.get_executor(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ENOENT);
    EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);

    o.argv = {"/bin/true"};
    o.cwd = "/nonexistent/dir";
    auto r2 = run_output(o);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().code(), ENOENT);

    // A NUL byte would cut an argument or the working directory short: refused, nothing runs.
    o.argv = {"/bin/echo", std::string("delete\0 nothing", 15)};
    o.cwd.reset();
    auto r3 = run_output(o);
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error().message(), "argument contains a NUL byte");
    o.argv = {"/bin/true"};
    o.cwd = std::string("/tmp\0/x", 7);
    auto r4 = ChildProcess::spawn(io.get_executor(), o);
    ASSERT_FALSE(r4.has_value());
    EXPECT_EQ(r4.error().message(), "working directory contains a NUL byte");
}

TEST(Process, ChildSeesOnlyStandardDescriptorsAndCleanSignals) {
    // A descriptor the parent opened without close-on-exec must not reach the child.
    // (Numbered high, so that it cannot be confused with the descriptor ls opens for itself.)
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    int leaky = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    ASSERT_GE(leaky, 200);
    auto out = run_output(sh("ls /proc/self/fd; grep SigIgn /proc/self/status"));
    ::close(leaky);
    ASSERT_TRUE(out.has_value());
    // ls itself opens one descriptor for the directory it lists.
    std::istringstream lines(out->out);
    std::vector<std::string> fds;
    std::string line, sigign;
    while (std::getline(lines, line)) {
        if (line.rfind("SigIgn:", 0) == 0) sigign = line;
        else fds.push_back(line);
    }
    EXPECT_LE(fds.size(), 4u) << out->out;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaky)), 0) << out->out;
    // SIGPIPE (13) is at its default in the child although this process ignores it.
    ASSERT_FALSE(sigign.empty());
    auto mask = std::stoull(sigign.substr(sigign.find_first_not_of(" \t", 7)), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
    struct sigaction sa{};
    ::sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    ::setenv("VELKOR_TEST_SECRET", "s3cret", 1);
    auto o = sh("echo \"[$VELKOR_TEST_SECRET][$VELKOR_TEST_SET]\"; pwd");
    o.env_remove = {"VELKOR_TEST_SECRET"};
    o.env_set = {{"VELKOR_TEST_SET", "x"}};
    o.cwd = "/tmp";
    auto out = run_output(o);
    ::unsetenv("VELKOR_TEST_SECRET");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "[][x]\n/tmp\n");
}

TEST(Process, RunOutputDrainsBothStreamsAtOnce) {
    // 1 MiB to each stream: reading one after the other would deadlock on a full pipe.
    auto out = run_output(sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo done >&2; exit 4"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out.size(), 1048576u);
    EXPECT_EQ(out->err.size(), 1048576u + 5);
    EXPECT_EQ(out->status.code(), 4);
}

TEST(Process, KillAndSignalStatus) {
    auto status = run<Result<ExitStatus>>([]() -> asio::awaitable<Result<ExitStatus>> {
        auto ex = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(ex, sh("exec sleep 1000"));
        EXPECT_TRUE(child->kill().has_value());
        auto s = co_await child->wait();
        EXPECT_TRUE(child->kill().has_value());  // no error once reaped
        co_return s;
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_FALSE(status->code().has_value());
}

TEST(Process, DroppedChildrenAreReapedAndNothingLeaks) {
    (void)reaper_pending();  // the reaper's own epoll descriptor lives for the whole process
    const auto fds_before = open_fd_count();
    {
        asio::io_context io;
        for (int i = 0; i < 50; ++i) {
            // Dropped while running: the reaper takes over once it exits.
            auto child = ChildProcess::spawn(io.get_executor(), sh("read x; exit 0", Stdio::Pipe));
            ASSERT_TRUE(child.has_value());
        }
    }
    // The children see end of input when their handles go and exit by themselves.
    for (int i = 0; i < 2000 && (reaper_pending() > 0 || zombie_children() > 0); ++i)
        ::usleep(5000);
    EXPECT_EQ(reaper_pending(), 0u);
    EXPECT_EQ(zombie_children(), 0);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Process, AsyncOutputCollectsBothStreams) {
    auto out = run<Result<ProcessOutput>>([]() -> asio::awaitable<Result<ProcessOutput>> {
        co_return co_await async_output(sh("head -c 300000 /dev/zero; echo err >&2; exit 5"));
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out.size(), 300000u);
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->status.code(), 5);
    auto missing = run<Result<ProcessOutput>>([]() -> asio::awaitable<Result<ProcessOutput>> {
        ProcessOptions o;
        o.argv = {"velkor-no-such-program-xyz"};
        co_return co_await async_output(o);
    });
    EXPECT_FALSE(missing.has_value());
}
