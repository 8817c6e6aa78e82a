// Kept apart from the rest: the kernel's header that has the count clashes with the C library's
// <netinet/tcp.h>, which Asio brings in.
#include "remote/tcp_taken.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace velkor::remote {

std::optional<std::uint64_t> bytes_taken_by_peer(int fd) {
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> bytes_not_taken_by_peer(int fd) {
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending < 0) return std::nullopt;
    return static_cast<std::uint64_t>(pending);
}

}  // namespace velkor::remote
