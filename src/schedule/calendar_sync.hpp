#pragma once
// CalendarSyncClient: the client meant to bring events in from calendar providers. For now it
// only holds an HTTP client of its own; nothing synchronises calendars yet.

#include "util/http_client.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace velkor::schedule {

class CalendarSyncClient {
public:
    // Creates a default HTTP client on an I/O context owned by this client.
    CalendarSyncClient();
    ~CalendarSyncClient();
    CalendarSyncClient(const CalendarSyncClient&) = delete;
    CalendarSyncClient& operator=(const CalendarSyncClient&) = delete;

    [[nodiscard]] util::HttpClient& http() noexcept { return *http_; }

private:
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<util::HttpClient> http_;
};

}  // namespace velkor::schedule
