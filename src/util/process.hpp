#pragma once
// Child processes for the whole core: started from an argument vector (never through a shell
// unless the caller runs a shell on purpose), with standard streams that are inherited, tied to
// /dev/null or piped to the parent as Asio stream descriptors. Every descriptor other than the
// three standard ones is closed in the child, SIGPIPE is ignored in this process (and restored to
// its default in the child), and every child is reaped: by `wait`, by `run_output`, or, when its
// handle is dropped while it still runs, by a background reaper as soon as it exits. Children are
// tracked by pidfd and waited for by pid, so this never reaps a process it did not start and
// never races with other code that waits for its own children.

#include "util/error.hpp"
#include "util/fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::util {

// What a child's standard stream is connected to.
enum class Stdio {
    Inherit,  // the parent's own stream
    Null,     // /dev/null (reads see end of input at once)
    Pipe,     // a pipe whose other end the parent holds
};

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up through the parent's PATH.
    std::vector<std::string> argv;
    // Working directory of the child; the parent's when absent.
    std::optional<std::filesystem::path> cwd;
    // The environment is inherited, minus these names, plus these assignments.
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // The child leads a process group of its own. A `run_output` that outlives its time limit
    // is then killed together with every process it started in that group; a `ChildProcess`
    // ends its group when its handle is dropped (see there). The group also ends when this
    // program ends, however it ends: the program runs under a small supervisor of ours,
    // velkor-tether, which leads the group, exits as the program exits, and ends the group once
    // this process is gone (SIGTERM, SIGKILL after kGroupEndAtExit), a crash or SIGKILL
    // included. The supervisor stays until nothing of the group is left, so a job that the
    // program left behind is watched after the program's own exit too. A process that leaves the
    // group (setsid, setpgid) is beyond its reach.
    bool new_process_group = false;
    // Runs the child as the leader of a new session on this terminal device, which becomes its
    // controlling terminal and all three of its standard streams (`in`, `out` and `err` are then
    // not used).
    std::optional<std::filesystem::path> terminal;
};

// The wait status of a finished child.
struct ExitStatus {
    int raw = 0;
    [[nodiscard]] bool success() const noexcept;
    // The exit code for a normal exit; absent when a signal ended the child.
    [[nodiscard]] std::optional<int> code() const noexcept;
    [[nodiscard]] std::optional<int> signal() const noexcept;
};

// What `run_output` collects.
struct ProcessOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    // The run outlived its time limit and was killed (`status` then holds the kill).
    bool timed_out = false;
};

// How long a process group that is being ended gets between SIGTERM and SIGKILL, and how long
// the end of the program waits for all of them.
inline constexpr std::chrono::milliseconds kGroupEndGrace{2000};
inline constexpr std::chrono::milliseconds kGroupEndAtExit{1000};

// Text of an operating-system error number, as spawn and wait failures report it.
std::string os_error_text(int err);
// The same as an error value, with the number as its `code()`.
Error os_error(int err);

// Ignores SIGPIPE for the whole process (idempotent); writes to a closed pipe then fail with
// EPIPE instead of killing the process. Spawning calls this itself.
void ignore_sigpipe();

using PipeEnd = boost::asio::posix::stream_descriptor;

// A running (or finished but not yet reaped) child on an Asio executor. Movable, not copyable.
//
// A child started with `new_process_group` owns its group: when its handle is dropped (the task
// that held it ended, for whatever reason), the whole group gets SIGTERM, and SIGKILL after
// kGroupEndGrace if anything of it is still alive then; the end of the program does the same
// for every group still alive (util/process_group.hpp), and the child's supervisor does it when
// this program is killed outright (see ProcessOptions). Such a child's `id()` is the
// supervisor's (the group's); its exit (`wait`, `try_wait`) is the program's, which the
// supervisor reports as soon as the program has exited, while the supervisor itself stays, and
// is not reaped, until the group is ended: the group's id stays its own until then.
class ChildProcess {
public:
    // Starts the child. Fails with the operating-system error text (errno in `code()`) when the
    // program cannot be found or run, or the working directory cannot be entered.
    static Result<ChildProcess> spawn(const boost::asio::any_io_executor& executor,
                                      const ProcessOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that has not been reaped is handed to the background reaper (not killed), or,
    // when it leads its own group, that group is ended.
    ~ChildProcess();

    [[nodiscard]] pid_t id() const noexcept;

    // The parent's ends of piped streams; each can be taken once (absent otherwise).
    std::optional<PipeEnd> take_stdin();
    std::optional<PipeEnd> take_stdout();
    std::optional<PipeEnd> take_stderr();

    // Waits for the child to exit and reaps it (a group leader: see above). Once it has exited,
    // later calls return the same status.
    boost::asio::awaitable<Result<ExitStatus>> wait();
    // Reaps the child if it has exited; absent while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends SIGKILL (through the pidfd, so never to a recycled pid); to a group leader's whole
    // group. No error once reaped.
    Status kill();

    struct State;

private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A child started without an event loop: its pid, a pidfd that tracks it, and the parent's ends
// of its piped streams (empty where a stream is not piped). Its owner reaps it, or hands it to
// `release_child`.
struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    // A child leading its own group: where its supervisor reports the program's wait status
    // (one int, once the program has exited; non-blocking).
    UniqueFd report;
};
Result<SpawnedChild> spawn_child(const ProcessOptions& options);

// Hands a started child to the background reaper, which reaps it once it exits. With a grace
// period, a child still running when the grace has passed is sent SIGKILL first.
void release_child(SpawnedChild child, std::optional<std::chrono::milliseconds> kill_after = std::nullopt);

// Runs a child to completion on the calling thread, collecting its piped standard output and
// standard error (both read at once, so neither pipe can stall the child). Standard input is as
// the options say (the default, /dev/null, gives the child end of input at once). With a time
// limit, a run that has not ended by then (its pipes closed and the child exited) is killed, with
// its process group when it leads one, and reported as `timed_out`. What is left of the group of
// a run that ended in time is ended as a dropped ChildProcess's group is.
Result<ProcessOutput> run_output(const ProcessOptions& options,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The same on the Asio loop: the child's piped output is read asynchronously and the child is
// awaited without blocking the executor's thread. The output is read until the child has exited
// and its pipes hold nothing more (a process it left behind holding them does not keep the
// call waiting); of each stream the first `keep` bytes are kept and the rest is read and
// dropped.
boost::asio::awaitable<Result<ProcessOutput>> async_output(ProcessOptions options,
                                                           std::size_t keep = static_cast<std::size_t>(-1));

// Number of dropped children (and groups being ended) the background reaper is still waiting
// for (for tests).
std::size_t reaper_pending();

}  // namespace velkor::util
