/*
 * Sends a whole buffer over the TCP socket, repeating partial sends and treating a zero-byte send
 * as a broken pipe.
 */
#include "net/stream.hpp"

namespace vantrel::net {

IoResult<Unit> TcpStream::write_all(std::string_view data) {
    while (!data.empty()) {
        auto n = socket_.write(data.data(), data.size());
        if (!n) return fail(n.error());
        if (n.value() == 0) return fail(IoError::from_errno(EPIPE));
        data.remove_prefix(n.value());
    }
    return Unit{};
}

}  // namespace vantrel::net
