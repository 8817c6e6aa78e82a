#include "schedule/calendar_sync.hpp"

namespace velkor::schedule {

CalendarSyncClient::CalendarSyncClient()
    : context_(std::make_unique<boost::asio::io_context>()),
      http_(std::make_unique<util::HttpClient>(context_->get_executor())) {}

// The HTTP client goes before the context it runs on.
CalendarSyncClient::~CalendarSyncClient() { http_.reset(); }

}  // namespace velkor::schedule
