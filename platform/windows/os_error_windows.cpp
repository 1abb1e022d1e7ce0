// Named error kinds over Win32 and Winsock error numbers.
#include "platform/os.hpp"
#include "win_text.hpp"

#include <winsock2.h>
#include <windows.h>

// Not in every SDK's headers: "An operation is not supported on a directory".
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace os {

// The message followed by the raw number, for example "... (os error 2)".
std::string Error::text() const { return message + " (os error " + std::to_string(code) + ")"; }

// Several numbers map to one kind, and each number not listed, Winsock ones included, is other.
ErrorKind Error::kind() const {
    switch (static_cast<unsigned long>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::not_found;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return ErrorKind::already_exists;
        case ERROR_DIRECTORY_NOT_SUPPORTED: return ErrorKind::is_a_directory;
        case ERROR_INVALID_PARAMETER: return ErrorKind::invalid_argument;
        case ERROR_INVALID_DATA: return ErrorKind::invalid_data;
        case ERROR_NO_UNICODE_TRANSLATION: return ErrorKind::illegal_byte_sequence;
        case ERROR_IO_DEVICE:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT: return ErrorKind::io;
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
        case WSAETIMEDOUT: return ErrorKind::timed_out;
        case ERROR_FILE_TOO_LARGE:
        case WSAEMSGSIZE: return ErrorKind::too_large;
        default: return ErrorKind::other;
    }
}

// One number per kind, chosen so that kind() of the result gives back the same kind, except that
// io and other share ERROR_IO_DEVICE, which reads back as io.
Error error_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return error_from(ERROR_FILE_NOT_FOUND);
        case ErrorKind::already_exists: return error_from(ERROR_ALREADY_EXISTS);
        case ErrorKind::is_a_directory: return error_from(ERROR_DIRECTORY_NOT_SUPPORTED);
        case ErrorKind::invalid_argument: return error_from(ERROR_INVALID_PARAMETER);
        case ErrorKind::invalid_data: return error_from(ERROR_INVALID_DATA);
        case ErrorKind::illegal_byte_sequence: return error_from(ERROR_NO_UNICODE_TRANSLATION);
        case ErrorKind::timed_out: return error_from(WSAETIMEDOUT);
        case ErrorKind::too_large: return error_from(ERROR_FILE_TOO_LARGE);
        case ErrorKind::io:
        case ErrorKind::other: break;
    }
    return error_from(ERROR_IO_DEVICE);
}

// The int is cast to unsigned, so a negative value keeps its bits rather than being rejected.
Error error_from(int code) { return win::error_of_code(static_cast<unsigned long>(code)); }

// Reads the calling thread's last error, so it belongs right after the failed call, before any
// other call can overwrite it.
Error last_error() { return win::error_of_code(::GetLastError()); }

}  // namespace os
