// The socket layer's error: what kind of failure it was (as the platform's I/O layer classes
// an error number) and its display text. An operating-system error reads
// "{system message} (os error {number})".
#pragma once

#include <cerrno>
#include <string>

#include "util/expected.hpp"

namespace vantrel::net {

enum class IoKind {
    Other,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    WouldBlock,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    InvalidInput,
    HostUnreachable,
    NetworkUnreachable,
    PermissionDenied,
};

struct IoError {
    IoKind kind = IoKind::Other;
    int os_code = 0;   // the error number, 0 when the error does not come from the system
    std::string text;  // display text

    static IoError from_errno(int code);
    static IoError custom(IoKind kind, std::string text);
};

// The kind the error number `code` maps to.
IoKind kind_of_errno(int code);

template <class T>
using IoResult = Expected<T, IoError>;

// The failure of the last system call (errno) as an error value.
inline Unexpected<IoError> last_os_error() { return fail(IoError::from_errno(errno)); }

}  // namespace vantrel::net
