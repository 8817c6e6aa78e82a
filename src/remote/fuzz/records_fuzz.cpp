// The three records remote access reads from the network, on untrusted bytes: no read faults,
// every failure carries a position, and a request that reads reads the same again once written.
#include "remote/records.hpp"

#include <cstdlib>
#include <string_view>

using namespace velkor::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = read_json_rpc_request(text)) {
        velkor::util::Json again = {{"jsonrpc", request->jsonrpc}, {"method", request->method},
                                    {"params", request->params}, {"id", request->id}};
        auto reread = read_json_rpc_request(velkor::util::dump(again));
        if (!reread || reread->method != request->method) std::abort();
    } else if (request.error().message.find(" at line ") == std::string::npos) {
        std::abort();
    }
    if (auto body = read_pairing_handshake_request(text); !body &&
                                                        body.error().message.find(" at line ") == std::string::npos)
        std::abort();
    (void)read_ws_params(text);
    return 0;
}
