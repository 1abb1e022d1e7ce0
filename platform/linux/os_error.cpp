// Named error kinds over errno numbers.
#include "platform/os.hpp"

#include <cerrno>

namespace os {

// Two errno values each share a kind: ENOENT and ENOTDIR both give not_found, and EMSGSIZE and
// EFBIG both give too_large. Any errno not listed gives other.
ErrorKind Error::kind() const {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return ErrorKind::not_found;
        case EEXIST: return ErrorKind::already_exists;
        case EISDIR: return ErrorKind::is_a_directory;
        case EINVAL: return ErrorKind::invalid_argument;
        case EBADMSG: return ErrorKind::invalid_data;
        case EILSEQ: return ErrorKind::illegal_byte_sequence;
        case EIO: return ErrorKind::io;
        case ETIMEDOUT: return ErrorKind::timed_out;
        case EMSGSIZE:
        case EFBIG: return ErrorKind::too_large;
        default: return ErrorKind::other;
    }
}

// Each kind maps back to one errno, so the round trip can change the code: ENOTDIR comes back as
// ENOENT. io and other both give EIO, so error_of(other).kind() is io, not other.
Error error_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return error_from(ENOENT);
        case ErrorKind::already_exists: return error_from(EEXIST);
        case ErrorKind::is_a_directory: return error_from(EISDIR);
        case ErrorKind::invalid_argument: return error_from(EINVAL);
        case ErrorKind::invalid_data: return error_from(EBADMSG);
        case ErrorKind::illegal_byte_sequence: return error_from(EILSEQ);
        case ErrorKind::timed_out: return error_from(ETIMEDOUT);
        case ErrorKind::too_large: return error_from(EMSGSIZE);
        case ErrorKind::io:
        case ErrorKind::other: break;
    }
    return error_from(EIO);
}

}  // namespace os
