#include "util/http_client.hpp"

namespace velkor::util {

struct HttpClient::Impl {
    boost::asio::any_io_executor executor;
};
struct HttpStream::Transfer {};

std::optional<std::string> HttpResponseHead::header(std::string_view) const { return std::nullopt; }
std::optional<std::string_view> http_reason_phrase(int) { return std::nullopt; }
std::string http_status_text(int status) { return std::to_string(status); }
Status validate_http_header(std::string_view, std::string_view) { return {}; }
bool is_absolute_http_url(std::string_view) { return false; }

HttpClient::HttpClient(boost::asio::any_io_executor executor, HttpClientOptions)
    : impl_(std::make_shared<Impl>(Impl{std::move(executor)})) {}
HttpClient::~HttpClient() = default;
const boost::asio::any_io_executor& HttpClient::executor() const { return impl_->executor; }
boost::asio::awaitable<Result<HttpStream>> HttpClient::open(HttpRequest) { co_return fail("not implemented"); }
boost::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest) { co_return fail("not implemented"); }

HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;
boost::asio::awaitable<Result<std::optional<std::string>>> HttpStream::next_chunk() { co_return fail("not implemented"); }
boost::asio::awaitable<Result<std::string>> HttpStream::read_all() { co_return fail("not implemented"); }

}  // namespace velkor::util
