// Operating-system services used by the shell: errors, files, environment, known
// folders, clocks that tests replace, threads with a given stack size, random
// bytes, this process and the build's own system words.
//
// Everything here is portable in its interface; the implementation lives in
// platform/linux (a Windows one goes beside it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

// The kinds of failure the shell tells apart or reports by name. Each system
// maps its own numbers onto them; everything else is `other`.
enum class ErrorKind {
    other,
    not_found,               // no such file, or a path component is not a folder
    already_exists,
    is_a_directory,
    invalid_argument,
    invalid_data,            // bytes that are not what they should be (a damaged key, a sealed value)
    illegal_byte_sequence,   // a text that is not valid UTF-8
    io,
    timed_out,
    too_large,               // more bytes than the caller allows
};

// A failed system call: the system's own number and message for it.
struct Error {
    int code = 0;
    std::string message;

    // "message (os error N)": the form the shell reports to pages.
    std::string text() const;
    ErrorKind kind() const;
    bool not_found() const { return kind() == ErrorKind::not_found; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The system's error for a kind (its number and message), for failures the
// shell finds itself, such as a text that is not UTF-8.
Error error_of(ErrorKind kind);

// For implementations of this layer: the error of a system number (errno on
// Linux), and of the calling thread's last failure.
Error last_error();
Error error_from(int code);

// ---------------------------------------------------------------- files

// The most bytes read_file takes from a file unless the caller gives another
// limit: every file the shell reads is small, and one that is not is broken or
// hostile (a link to /dev/zero, a log put in its place).
inline constexpr std::size_t kReadLimit = std::size_t{1} << 20;

// Reads the whole file, at most `max_bytes` of it. The file is opened without
// blocking and close-on-exec, and only a regular file is read: a FIFO, a
// device or a folder (also behind a symlink) is an error (EINVAL, EISDIR), as
// is a file larger than `max_bytes` (EFBIG). A missing file is an error whose
// not_found() is true; every other error means "there, but unreadable".
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = kReadLimit);

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it
// over `path`, so that a reader sees either the old or the new content. The
// temporary file is created afresh (never an existing file, link, FIFO or
// device of that name, which could be another account's in a shared folder:
// such a name is passed over for another), relative to the folder's
// descriptor where the system has one, mode 0600.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// The temporary file write_file_atomic writes first: `path` followed by
// ".tmp-" and the 16 lowercase hexadecimal digits of `n`, a number the writer
// takes afresh from the system's secure random source for each file, so that
// no other account can tell the name beforehand.
fs::path atomic_write_temp(const fs::path& path, std::uint64_t n);

// The number of the writer's next temporary file.
std::uint64_t next_atomic_write_number();

// Tests only: where next_atomic_write_number takes its numbers from (an empty
// function restores the random source).
void set_atomic_write_numbers(std::function<std::uint64_t()> numbers);

// Removes what write_file_atomic left beside `path` when its process ended
// before the rename: the regular files of `path`'s folder named as
// atomic_write_temp names them (`path`'s file name, ".tmp-", 16 lowercase
// hexadecimal digits). Nothing else is touched (no other name, no folder, no
// link). How many went; 0 also when the folder cannot be listed.
std::size_t remove_atomic_write_leftovers(const fs::path& path);

// The file a path finally names: each symbolic link (on Windows also each
// junction) followed, a relative one against its own folder, until a name that
// is not a link, which need not exist. The path itself when it is no link; an
// error past 40 links (ELOOP, ERROR_CANT_RESOLVE_FILENAME).
Result<fs::path> resolve_links(const fs::path& path);

// Appends `bytes` with one write(2) on a descriptor opened with O_APPEND,
// creating the file (mode 0600 under the umask) when missing. A write cut
// short (a full disk, the file-size limit) is an error, and on Linux the part
// of it that went in is cut off again: the file holds all of `bytes` or none.
Status append_file(const fs::path& path, std::string_view bytes);

// Size of a regular file, or the error of stat(2).
Result<std::uint64_t> file_size(const fs::path& path);

// True when the path names anything (lstat succeeds).
bool exists(const fs::path& path);
bool is_directory(const fs::path& path);

// mkdir -p; an already existing folder counts as success.
Status create_directories(const fs::path& path);

// rename(2), replacing the target when it is a file.
Status rename(const fs::path& from, const fs::path& to);

// rmdir(2): removes an empty folder only.
Status remove_empty_directory(const fs::path& path);

Status remove_file(const fs::path& path);

// Whether a folder can be listed and holds at least one entry besides "." and
// "..". An unlistable folder is an error.
Result<bool> directory_has_entries(const fs::path& path);

// Replaces `bytes` with the last `max_bytes` bytes of a regular file (all of
// it when it is shorter), read while others may append to it; the buffer's
// memory is reused, so a caller reading several files touches it once.
// Opened without blocking: a FIFO, a device or a folder is an error, never a
// wait.
Status read_file_tail(const fs::path& path, std::uint64_t max_bytes, std::string& bytes);

// A regular file held open for reads at any offset, opened as read_file_tail
// opens it: every read sees the file that was opened, whatever its name
// names meanwhile, so a reader that reads a file in pieces reads one file.
class FileReader {
public:
    virtual ~FileReader() = default;
    // The file's size when it was opened.
    virtual std::uint64_t size() const = 0;
    // Replaces `bytes` with at most `count` bytes from `offset`, fewer only
    // where the file ends; the buffer's memory is reused.
    virtual Status read_at(std::uint64_t offset, std::size_t count, std::string& bytes) = 0;
};
Result<std::unique_ptr<FileReader>> open_file_reader(const fs::path& path);

// ---------------------------------------------------------------- environment

// A read-only view of an environment: the process's own, or one a test makes.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's environment.
const Environment& process_environment();

// An environment held in a map (tests, and the child environment builder).
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}
    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: each ill-formed sequence (its longest prefix that
// could still have begun a well-formed one, else a single byte) becomes one
// U+FFFD; everything else is kept unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at byte `i` (1 for ASCII), or 0
// when none starts there: overlong forms, surrogates and values past U+10FFFF
// are ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The length in bytes of the Unicode white-space character the text starts
// with, or 0 when it starts with none.
std::size_t leading_unicode_space(std::string_view text);

// The text without Unicode white space (not only ASCII's) at either end.
std::string trim_unicode_space(std::string_view text);

// ---------------------------------------------------------------- known folders

// The per-user roaming application data folder (on Linux $XDG_DATA_HOME, else
// $HOME/.local/share). None when the environment names no usable folder or the
// value is not valid UTF-8.
std::optional<fs::path> roaming_data_folder(const Environment& env);

// The per-user local application data folder (on Linux $XDG_STATE_HOME, else
// $HOME/.local/state).
std::optional<fs::path> local_data_folder(const Environment& env);

// The user's Downloads folder (on Linux the XDG user directory DOWNLOAD).
std::optional<fs::path> downloads_folder(const Environment& env);

// The per-user runtime folder (on Linux $XDG_RUNTIME_DIR).
std::optional<fs::path> runtime_folder(const Environment& env);

// The folder that holds the running executable. An error when the system
// cannot tell (on Linux without /proc): never a guess such as the working
// folder, which anyone may have chosen.
Result<fs::path> executable_folder();

// A path as UTF-8 text, for every text built from one (log lines, answers to
// pages, the engine's environment): on Linux the path's bytes, each ill-formed
// sequence replaced by U+FFFD; on Windows its UTF-16 name converted.
std::string path_text(const fs::path& path);

// ---------------------------------------------------------------- clocks

// Every sleep and clock read of the shell goes through the installed clock so
// tests can run minutes of the program's time in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual std::chrono::system_clock::time_point system_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock& clock();

// Installs `replacement` (nullptr restores the real clock). The caller keeps it
// alive while installed.
void set_clock(Clock* replacement);

// Unix time in whole seconds from the installed clock; 0 before 1970.
std::int64_t unix_seconds();

// ---------------------------------------------------------------- threads

// Starts `body` on a new thread with the given stack size and waits for it to
// end. An error when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// Starts `body` on a new detached thread with the default stack.
Status start_detached_thread(std::function<void()> body);

// Replaces how start_detached_thread starts a thread, for tests that record
// which threads the shell starts and in what order (an empty function
// restores the system's threads).
using DetachedThreadHook = std::function<Status(std::function<void()> body)>;
void set_detached_thread_hook(DetachedThreadHook hook);

// ---------------------------------------------------------------- randomness

// Fills `out` with bytes from the system's secure random source.
void random_bytes(void* out, std::size_t size);

// ---------------------------------------------------------------- this process and build

// The running process's id.
std::uint32_t process_id();

// The build's own system and processor words, as the shell reports them
// ("linux", "x86_64").
std::string_view system_word();
std::string_view cpu_word();

// The folder word of packages built for this system and processor: the system
// word and the processor's short name joined by '_' ("linux_x64",
// "windows_x64").
std::string_view package_platform_word();

// A program's file name on this system: the stem itself on Linux ("node"), with
// ".exe" on Windows ("node.exe").
std::string program_file_name(std::string_view stem);

}  // namespace os
