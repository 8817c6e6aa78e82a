#pragma once
// as_continuation(token): a completion token adapter that marks the operation's handler as the
// continuation of the handler that started it (asio_handler_is_continuation), as Asio's own
// composed operations and stackful coroutines do and its awaitables do not.
//
// What it changes is only where an operation that completes at once (a socket write the kernel
// takes whole, a read that finds its data waiting) is queued: on the starting thread's own queue,
// run by that thread as soon as the current handler returns, instead of on the pool's shared queue
// with another thread woken to take it. The handler still runs through its associated executor
// (a strand stays a strand), never inline inside the initiating call, and its allocator and
// cancellation slot are those of the wrapped handler.
//
// Use it for the operations of a coroutine that goes straight on with the same connection: the
// request it has read, the reply it has written. A handler that would hold the starting thread for
// long gains nothing from it.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace velkor::util {

template <typename Token>
struct continuation_t {
    Token token;
};

template <typename Token>
[[nodiscard]] constexpr continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
    return {std::forward<Token>(token)};
}

template <typename Handler>
struct continuation_handler {
    Handler handler;

    template <typename... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(continuation_handler*) { return true; }
};

}  // namespace velkor::util

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<velkor::util::continuation_t<Token>, Signatures...> : async_result<Token, Signatures...> {
    using base = async_result<Token, Signatures...>;

    template <typename Initiation>
    struct init_wrapper {
        Initiation initiation;

        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(
                velkor::util::continuation_handler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                std::forward<Args>(args)...);
        }
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return base::initiate(init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                              std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, velkor::util::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const velkor::util::continuation_handler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const velkor::util::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

}  // namespace boost::asio
