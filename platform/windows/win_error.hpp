// The kinds of failure the Windows layer tells apart, over Win32 and Winsock
// error numbers.
#pragma once

#include "platform/os.hpp"

namespace os::win {

enum class Kind {
    other,
    not_found,               // no such file, or no such folder on the way
    already_exists,
    is_a_directory,
    invalid_argument,
    invalid_data,
    illegal_byte_sequence,   // a text that is not valid UTF-8 (or UTF-16)
    io,
    timed_out,
    too_large,               // more bytes than the caller allows
};

// The system's error for a kind: its number and message.
Error error_of(Kind kind);
// The kind of an error this layer made.
Kind kind_of(const Error& error);

}  // namespace os::win
