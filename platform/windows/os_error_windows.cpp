// Named error kinds over Win32 and Winsock error numbers.
#include "platform/os.hpp"
#include "win_error.hpp"
#include "win_text.hpp"

#include <winsock2.h>
#include <windows.h>

// Not in every SDK's headers: "An operation is not supported on a directory".
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace os {

std::string Error::text() const { return message + " (os error " + std::to_string(code) + ")"; }

namespace win {

Kind kind_of(const Error& error) {
    switch (error.code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return Kind::not_found;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return Kind::already_exists;
        case ERROR_DIRECTORY_NOT_SUPPORTED: return Kind::is_a_directory;
        case ERROR_INVALID_PARAMETER: return Kind::invalid_argument;
        case ERROR_INVALID_DATA: return Kind::invalid_data;
        case ERROR_NO_UNICODE_TRANSLATION: return Kind::illegal_byte_sequence;
        case ERROR_IO_DEVICE:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT: return Kind::io;
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
        case WSAETIMEDOUT: return Kind::timed_out;
        case ERROR_FILE_TOO_LARGE:
        case WSAEMSGSIZE: return Kind::too_large;
        default: return Kind::other;
    }
}

Error error_of(Kind kind) {
    switch (kind) {
        case Kind::not_found: return error_from(ERROR_FILE_NOT_FOUND);
        case Kind::already_exists: return error_from(ERROR_ALREADY_EXISTS);
        case Kind::is_a_directory: return error_from(ERROR_DIRECTORY_NOT_SUPPORTED);
        case Kind::invalid_argument: return error_from(ERROR_INVALID_PARAMETER);
        case Kind::invalid_data: return error_from(ERROR_INVALID_DATA);
        case Kind::illegal_byte_sequence: return error_from(ERROR_NO_UNICODE_TRANSLATION);
        case Kind::timed_out: return error_from(WSAETIMEDOUT);
        case Kind::too_large: return error_from(ERROR_FILE_TOO_LARGE);
        case Kind::io:
        case Kind::other: break;
    }
    return error_from(ERROR_IO_DEVICE);
}

}  // namespace win

bool Error::not_found() const { return win::kind_of(*this) == win::Kind::not_found; }

Error error_from(int code) { return win::error_of_code(static_cast<unsigned long>(code)); }

Error last_error() { return win::error_of_code(::GetLastError()); }

}  // namespace os
