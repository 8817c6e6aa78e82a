#include "util/sse.hpp"

namespace velkor::util {

Status SseParser::feed(std::string_view, std::vector<SseEvent>&) { return {}; }
std::optional<SseEvent> SseParser::finish() { return std::nullopt; }
std::string quote_header_value(std::string_view value) { return "\"" + std::string(value) + "\""; }

SseReader::SseReader(std::shared_ptr<HttpClient> client, HttpRequest request)
    : client_(std::move(client)), request_(std::move(request)) {}
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader& SseReader::operator=(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;
Result<SseReader> SseReader::create(std::shared_ptr<HttpClient> client, HttpRequest request) {
    return SseReader(std::move(client), std::move(request));
}
boost::asio::awaitable<Result<std::optional<SseItem>>> SseReader::next() { co_return fail("not implemented"); }

}  // namespace velkor::util
