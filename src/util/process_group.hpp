#pragma once
// The process groups that children started with `ProcessOptions::new_process_group` lead, from
// the child's start until its group has been ended and its leader reaped (used by process.cpp).
//
// A group is ended with SIGTERM to every process in it; once the leader has exited and no
// process of the group is left alive, the leader is reaped; when the grace passes first, the
// group gets SIGKILL and the leader is reaped as soon as it has exited. Until then the leader
// stays unreaped (a zombie once it has exited), so its pid, which is the group's id, cannot be
// given to another process: a signal to the group never reaches a stranger.
//
// The end of the program (exit, a return from main) ends every group still known, whether its
// child's handle is still held or not: SIGTERM, then SIGKILL to what is left after
// kGroupEndAtExit. A program killed outright (SIGKILL) cannot do this: each group's leader, the
// supervisor velkor-tether (util/tether/main.cpp), then does the same for its own group.
//
// Thread-safe; one thread of its own does the waiting, started on first use.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace velkor::util::process_groups {

// Records the group of a child that was just started (leader `pid`).
void track(pid_t pid);
// Ends the group led by `pid`, whose leader is not reaped; takes ownership of `pidfd`.
void end(pid_t pid, int pidfd, std::chrono::milliseconds grace);
// Groups being ended whose leader is not reaped yet.
std::size_t pending();
// Ends every known group now: SIGTERM, and SIGKILL to whatever is left after `grace`. Leaders
// are not reaped (the program is about to end).
void end_all(std::chrono::milliseconds grace);
// True while some process of group `pgid` other than zombies is alive (from /proc).
bool has_live_members(pid_t pgid);

}  // namespace velkor::util::process_groups
