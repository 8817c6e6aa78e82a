#pragma once
// The allocator policy of a long-running program of ours.

namespace velkor::util {

// Makes every large block (128 KiB and more) its own mapping, given back to the system when it is
// freed, and lets each arena give back free memory at its top past 128 KiB. By default glibc
// raises both bounds each time a large block is freed (up to 32 MiB and 64 MiB): after a turn
// whose answer reached several MiB, the next answers' buffers are carved out of the arenas of
// whichever worker threads handle them and stay there, some tens of MiB per arena, long after
// the turn has ended. Call once, early in main().
void return_large_blocks_to_system();

}  // namespace velkor::util
