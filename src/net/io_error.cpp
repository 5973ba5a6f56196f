/*
 * Maps system error numbers to the socket layer's error kinds and builds IoError values, either
 * from an error number with the system's message text or from a caller's kind and text with error
 * number 0.
 */
#include "net/io_error.hpp"

#include <cerrno>

#include "util/text.hpp"

namespace vantrel::net {

IoKind kind_of_errno(int code) {
    switch (code) {
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case ECONNABORTED: return IoKind::ConnectionAborted;
        case ENOTCONN: return IoKind::NotConnected;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
        case EPIPE: return IoKind::BrokenPipe;
        case EAGAIN: return IoKind::WouldBlock;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINTR: return IoKind::Interrupted;
        case EINVAL: return IoKind::InvalidInput;
        case EHOSTUNREACH: return IoKind::HostUnreachable;
        case ENETUNREACH: return IoKind::NetworkUnreachable;
        // Both EACCES and EPERM map to PermissionDenied; any number not listed here, EINPROGRESS
        // for one, becomes Other.
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        default: return IoKind::Other;
    }
}

IoError IoError::from_errno(int code) { return IoError{kind_of_errno(code), code, text::os_error(code)}; }

IoError IoError::custom(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

}  // namespace vantrel::net
