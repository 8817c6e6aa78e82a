/*
 * Compares the display text of each error kind with a fixed table, including the one kind that
 * carries its own detail.
 */
#include "okp/ws_error.hpp"

#include <gtest/gtest.h>

namespace velkor::okp {
namespace {

TEST(WsError, DisplayTexts) {
    using K = WsError::Kind;
    const std::pair<WsError, const char*> cases[] = {
        {K::InvalidFrameFormat, "invalid frame format"},
        {K::UnknownFrameVersion, "unknown frame version"},
        {K::SequenceGap, "sequence number gap"},
        {K::ReplayDetected, "replay detected"},
        {K::SessionExpired, "session expired"},
        {K::AuthenticationFailed, "authentication failed"},
        {K::PayloadTooLarge, "payload too large"},
        {WsError::protocol("x"), "protocol error: x"},
        {K::ConnectionClosed, "connection closed"},
        {K::Timeout, "timeout"},
        {K::InvalidState, "invalid state for operation"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
    // Numbered from zero, a last value of 10 matches the eleven rows above; a kind inserted before
    // it fails here and calls for a new row.
    EXPECT_EQ(static_cast<int>(K::InvalidState), 10);
}

}  // namespace
}  // namespace velkor::okp
