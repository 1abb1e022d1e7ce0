// JSON text read where it lies: judged whole and split into its top-level
// members without building a value, so that a member can go on as the text it
// came as.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace host {

// A member of an object as written: its key's string token (quotes and escapes
// as they are) and its value's text (no white space around it).
struct JsonMemberText {
    std::string_view key;
    std::string_view value;
};

// One pass over `text`, without recursion and without building or copying
// anything: whether it is one JSON value exactly as parse_json (host.hpp)
// reads it (the JSON grammar, an optional UTF-8 byte order mark first, strings
// of well-formed UTF-8 with paired surrogate escapes, numbers a double can
// hold) nested at most `max_depth` levels. When the value is an object, each
// of its own members is handed to `member` in order as the pass meets it;
// what follows may still make the text invalid.
bool scan_json(std::string_view text, std::size_t max_depth,
               const std::function<void(const JsonMemberText&)>& member = nullptr);

// Whether a key's string token, as scan_json met it, reads as `name` once
// its escapes are decoded.
bool json_key_is(std::string_view token, std::string_view name);

}  // namespace host
