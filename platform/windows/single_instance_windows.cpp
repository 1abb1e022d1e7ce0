#include "single_instance_windows.hpp"

#include "platform/os.hpp"
#include "win_text.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace host::windows_host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAck = "ok";
// Clients served at once; a further one waits in the pipe's queue until one
// of them is done. The pipe has one instance more, listening for the next.
constexpr DWORD kMaxClients = 4;
constexpr DWORD kPipeBuffer = 64 * 1024;
// For the client to take the acknowledgement and close its end, and for the
// running instance to answer once it has the whole message.
constexpr auto kAnswerWait = std::chrono::seconds(2);

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_) ::CloseHandle(std::exchange(h_, nullptr));
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

std::string win_error(const char* what, DWORD code) { return std::string(what) + ": " + os::win::error_of_code(code).text(); }

// A SID as its bytes.
using Sid = std::vector<unsigned char>;

bool same_sid(const Sid& a, PSID b) {
    return b && ::IsValidSid(b) && ::EqualSid(const_cast<unsigned char*>(a.data()), b);
}

std::optional<Sid> token_user(HANDLE token) {
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER) || size > 4096) return std::nullopt;
    // TOKEN_USER holds a pointer: keep the buffer aligned for it.
    std::vector<std::uintptr_t> buffer((size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t));
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + ::GetLengthSid(sid));
}

std::optional<Sid> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    Handle owned(token);
    return token_user(owned.get());
}

Result<Sid> own_user() {
    auto user = process_user(::GetCurrentProcess());
    if (!user) return std::unexpected(win_error("read this process's user", ::GetLastError()));
    return std::move(*user);
}

Result<std::wstring> sid_text(const Sid& sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text))
        return std::unexpected(win_error("write the user's SID", ::GetLastError()));
    LocalMemory owned(text);
    return std::wstring(text);
}

// Owned by the user, and only the user let in: no inherited entries, nobody
// else, so neither another user nor a service can open or squat on it.
Result<LocalMemory> user_only_descriptor(const Sid& user) {
    auto text = sid_text(user);
    if (!text) return std::unexpected(text.error());
    const std::wstring sddl = L"O:" + *text + L"D:P(A;;GA;;;" + *text + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(win_error("build the instance objects' security", ::GetLastError()));
    return LocalMemory(descriptor);
}

DWORD millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// One read or write on a handle opened for overlapped use, waited for until
// `deadline` or until `stop` (when given) is set, and cancelled otherwise.
// The bytes moved, or none.
std::optional<DWORD> transfer(HANDLE h, bool writing, char* data, DWORD size, HANDLE stop,
                              Clock::time_point deadline) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::nullopt;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    const BOOL started = writing ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    const HANDLE waits[2] = {event.get(), stop};
    const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millis_left(deadline));
    if (woke != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD moved = 0;
    const BOOL ok = ::GetOverlappedResult(h, &ov, &moved, TRUE);
    if (woke != WAIT_OBJECT_0 || !ok || moved == 0) return std::nullopt;
    return moved;
}

bool move_all(HANDLE h, bool writing, char* data, std::size_t size, HANDLE stop, Clock::time_point deadline) {
    while (size > 0) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBuffer));
        const auto moved = transfer(h, writing, data, piece, stop, deadline);
        if (!moved) return false;
        data += *moved;
        size -= *moved;
    }
    return true;
}

bool read_exact(HANDLE h, char* data, std::size_t size, HANDLE stop, Clock::time_point deadline) {
    return move_all(h, false, data, size, stop, deadline);
}

bool write_all(HANDLE h, std::string_view bytes, HANDLE stop, Clock::time_point deadline) {
    return move_all(h, true, const_cast<char*>(bytes.data()), bytes.size(), stop, deadline);
}

// The server's check of its client: the client's own token, taken by
// impersonating it (which the system allows once something has been read).
bool client_is_user(HANDLE pipe, const Sid& user) {
    if (!::ImpersonateNamedPipeClient(pipe)) return false;
    HANDLE token = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // Nothing more may run under the client's identity.
    if (!::RevertToSelf()) std::abort();
    if (!opened) return false;
    Handle owned(token);
    const auto sid = token_user(owned.get());
    return sid && same_sid(user, const_cast<unsigned char*>(sid->data()));
}

// The client's check of the server: the user of the process serving the pipe,
// and the pipe's owner, which only a process of that user can have set to it.
// (Wine reports no server process id and opens the caller for it; there the
// owner is what tells.)
bool server_is_user(HANDLE pipe, const Sid& user) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    const auto server = process_user(process.get());
    if (!server || !same_sid(user, const_cast<unsigned char*>(server->data()))) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    LocalMemory owned(descriptor);
    return same_sid(user, owner);
}

std::string frame(std::string_view message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
    out += message;
    return out;
}

std::uint32_t frame_length(const char (&header)[4]) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    return length;
}

std::string current_folder() {
    std::error_code ec;
    const auto folder = fs::current_path(ec);
    return ec ? std::string() : os::path_text(folder);
}

}  // namespace

// ------------------------------------------------------------------ names

Result<InstanceNames> instance_names(const std::string& identifier) {
    auto user = own_user();
    if (!user) return std::unexpected(user.error());
    auto user_text = sid_text(*user);
    if (!user_text) return std::unexpected(user_text.error());
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
        return std::unexpected(win_error("read the log-on session", ::GetLastError()));
    auto id = os::win::widen(identifier);
    if (!id || id->empty()) return std::unexpected(std::string("the application identifier is not a name"));
    // Object names take no '\' of their own.
    std::replace(id->begin(), id->end(), L'\\', L'_');
    const std::wstring base = *id + L"." + *user_text + L"." + std::to_wstring(session);
    // A pipe's name is at most 256 characters with its "\\.\pipe\" prefix.
    if (base.size() > 240) return std::unexpected(std::string("the application identifier is too long"));
    return InstanceNames{L"Local\\" + base, L"\\\\.\\pipe\\" + base};
}

// ------------------------------------------------------------------ the running instance

struct InstanceGuard::State {
    std::wstring pipe_name;
    Options options;
    Sid user;
    LocalMemory descriptor;
    Handle mutex;
    Handle stop;        // set once, by release
    Handle slots;       // a semaphore: one count per client served at once
    Handle first_pipe;  // the pipe's first instance, until the acceptor takes it
    std::string not_listening;  // why later launches cannot reach this instance

    std::mutex lock;
    std::condition_variable idle;
    bool released = false;
    int workers = 0;
    std::thread acceptor;

    std::mutex handler_lock;
    LaunchHandler on_launch;
    bool ending = false;  // under handler_lock: the instance takes no launch any more

    bool stopping() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

    Handle new_instance(bool first) const {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        return Handle(::CreateNamedPipeW(pipe_name.c_str(), open,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         kMaxClients + 1, kPipeBuffer, kPipeBuffer, 0, &attributes));
    }

    // False once released or ending: the launch is not heard, and not
    // acknowledged, so its process does not take it for delivered.
    bool deliver(std::vector<std::string> args, std::string cwd) {
        std::lock_guard hold(handler_lock);
        if (ending || stopping()) return false;
        if (on_launch) on_launch(std::move(args), std::move(cwd));
        return true;
    }

    // One client, from its first byte to its disconnection.
    void serve(HANDLE pipe) {
        const auto deadline = Clock::now() + options.message_wait;
        char header[4];
        // A client that sends nothing cannot be told from another user's, and
        // a client of another user gets nothing.
        if (read_exact(pipe, header, sizeof header, stop.get(), deadline) && client_is_user(pipe, user)) {
            std::optional<std::pair<std::vector<std::string>, std::string>> launch;
            const std::uint32_t length = frame_length(header);
            if (length <= kMaxLaunchMessage) {
                std::string body(length, '\0');
                if (read_exact(pipe, body.data(), body.size(), stop.get(), deadline)) launch = decode_launch(body);
            }
            // A launch of this user whose message did not come through whole
            // (too long, cut off, too slow) is still a launch: the user asked
            // for the program and gets its window, with an empty argument list.
            // Only a launch that was delivered is acknowledged.
            const bool whole = launch.has_value();
            if (!launch) launch.emplace();
            const bool delivered = deliver(std::move(launch->first), std::move(launch->second));
            const bool acknowledged =
                whole && delivered && write_all(pipe, kAck, stop.get(), Clock::now() + kAnswerWait);
            // What is still unread goes when the pipe disconnects: wait for
            // the client to close its end after it took the acknowledgement.
            char rest[16];
            if (acknowledged) (void)transfer(pipe, false, rest, sizeof rest, stop.get(), Clock::now() + kAnswerWait);
        }
        ::DisconnectNamedPipe(pipe);
    }
};

namespace {

thread_local const InstanceGuard::State* serving_for = nullptr;

enum class Connected { yes, no, stopped };

Connected wait_for_client(HANDLE pipe, HANDLE stop) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Connected::no;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (::ConnectNamedPipe(pipe, &ov)) return Connected::yes;
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return Connected::yes;
    if (error != ERROR_IO_PENDING) return Connected::no;
    const HANDLE waits[2] = {event.get(), stop};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD ignored = 0;
    if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        (void)::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        return Connected::stopped;
    }
    return ::GetOverlappedResult(pipe, &ov, &ignored, FALSE) ? Connected::yes : Connected::no;
}

// A thread of its own for one client; false (the pipe still the caller's)
// when none can be started.
bool serve_apart(const std::shared_ptr<InstanceGuard::State>& state, Handle& pipe) {
    {
        std::lock_guard hold(state->lock);
        ++state->workers;
    }
    const HANDLE raw = pipe.get();
    try {
        std::thread([state, raw] {
            serving_for = state.get();
            {
                Handle owned(raw);
                state->serve(owned.get());
            }
            ::ReleaseSemaphore(state->slots.get(), 1, nullptr);
            std::lock_guard hold(state->lock);
            --state->workers;
            state->idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard hold(state->lock);
        --state->workers;
        return false;
    }
    (void)pipe.release();  // the thread owns it now
    return true;
}

void accept_clients(const std::shared_ptr<InstanceGuard::State>& state) {
    Handle listening = std::move(state->first_pipe);
    const HANDLE stop = state->stop.get();
    for (;;) {
        if (!listening) {
            listening = state->new_instance(false);
            if (!listening) {
                if (::WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) return;
                continue;
            }
        }
        const HANDLE slot_waits[2] = {stop, state->slots.get()};
        if (::WaitForMultipleObjects(2, slot_waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        const Connected connected = wait_for_client(listening.get(), stop);
        if (connected != Connected::yes) {
            ::ReleaseSemaphore(state->slots.get(), 1, nullptr);
            if (connected == Connected::stopped) return;
            // A client gone before it was taken: the same instance listens
            // again (closing it could leave the name to someone else).
            ::DisconnectNamedPipe(listening.get());
            if (::WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return;
            continue;
        }
        // The next instance is listening before this one is handed on, so the
        // name is never free for anyone else to take.
        Handle next = state->new_instance(false);
        if (next && serve_apart(state, listening)) {
            listening = std::move(next);
            continue;
        }
        // No instance or thread to spare: this client here, then the same
        // instance listens again.
        state->serve(listening.get());
        ::ReleaseSemaphore(state->slots.get(), 1, nullptr);
    }
}

}  // namespace

InstanceGuard::InstanceGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::shared_ptr<InstanceGuard>> InstanceGuard::acquire(const InstanceNames& names, Options options) {
    auto state = std::make_shared<State>();
    state->pipe_name = names.pipe;
    state->options = options;
    auto user = own_user();
    if (!user) return std::unexpected(user.error());
    state->user = std::move(*user);
    auto descriptor = user_only_descriptor(state->user);
    if (!descriptor) return std::unexpected(descriptor.error());
    state->descriptor = std::move(*descriptor);

    SECURITY_ATTRIBUTES attributes{sizeof attributes, state->descriptor.get(), FALSE};
    const HANDLE mutex = ::CreateMutexW(&attributes, FALSE, names.mutex.c_str());
    const DWORD error = ::GetLastError();
    // Access denied: the name is taken by an object this user may not open.
    if (!mutex) return std::unexpected(win_error("make the instance mutex", error));
    state->mutex = Handle(mutex);
    if (error == ERROR_ALREADY_EXISTS) return std::shared_ptr<InstanceGuard>();

    // From here on the mutex is kept, whether or not the pipe can be served:
    // let go, it would make the next launch a second instance (a second
    // engine on the same data folder) instead of a launch that cannot reach
    // this one.
    state->first_pipe = state->new_instance(true);
    if (!state->first_pipe) {
        // Taken by a pipe this process did not make.
        state->not_listening = win_error("make the instance pipe", ::GetLastError());
    } else {
        state->stop = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        state->slots = Handle(::CreateSemaphoreW(nullptr, kMaxClients, kMaxClients, nullptr));
        if (!state->stop || !state->slots) {
            state->not_listening = win_error("make the instance events", ::GetLastError());
            state->first_pipe.reset();
        }
    }
    return std::shared_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
}

const std::string& InstanceGuard::not_listening() const { return state_->not_listening; }

InstanceGuard::~InstanceGuard() { release(); }

Status InstanceGuard::listen(LaunchHandler on_launch) {
    std::lock_guard hold(state_->lock);
    if (state_->released) return std::unexpected(std::string("the guard was released"));
    if (!state_->not_listening.empty()) return std::unexpected(state_->not_listening);
    if (state_->acceptor.joinable()) return std::unexpected(std::string("already listening"));
    {
        std::lock_guard handler(state_->handler_lock);
        state_->on_launch = std::move(on_launch);
    }
    try {
        state_->acceptor = std::thread([state = state_] { accept_clients(state); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the instance listener: ") + e.what());
    }
    return {};
}

void InstanceGuard::stop_listening() {
    std::lock_guard hold(state_->handler_lock);
    state_->ending = true;
}

void InstanceGuard::release() {
    State& state = *state_;
    std::thread acceptor;
    {
        std::lock_guard hold(state.lock);
        if (state.released) return;
        state.released = true;
        acceptor = std::move(state.acceptor);
    }
    if (state.stop) ::SetEvent(state.stop.get());
    if (acceptor.joinable()) {
        if (acceptor.get_id() == std::this_thread::get_id()) {
            acceptor.detach();
        } else {
            acceptor.join();
        }
    }
    {
        // Every client thread ends at the stop; one that called this from its
        // own handler is not waited for.
        std::unique_lock hold(state.lock);
        const int self = serving_for == &state ? 1 : 0;
        state.idle.wait(hold, [&] { return state.workers <= self; });
    }
    // The pipe goes before the mutex: the next holder of the mutex makes the
    // pipe's first instance anew.
    state.first_pipe.reset();
    state.mutex.reset();
}

// ------------------------------------------------------------------ the second launch

Status hand_over(const std::wstring& pipe, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string message = encode_launch(args, cwd);
    if (message.size() > kMaxLaunchMessage) return std::unexpected(std::string("the launch is too long to hand over"));
    auto user = own_user();
    if (!user) return std::unexpected(user.error());
    for (;;) {
        // Identification only: a server may learn who connects, never act as them.
        const HANDLE raw = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                         nullptr);
        const DWORD error = ::GetLastError();
        Handle h(raw);
        if (!h) {
            // Busy with others, or not open yet: the running instance makes
            // its mutex a moment before its pipe.
            const bool retry = error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND;
            if (!retry || Clock::now() >= deadline)
                return std::unexpected(win_error("connect to the running instance", error));
            if (error == ERROR_PIPE_BUSY) {
                (void)::WaitNamedPipeW(pipe.c_str(), std::clamp<DWORD>(millis_left(deadline), 1, 250));
            } else {
                ::Sleep(25);
            }
            continue;
        }
        if (!server_is_user(h.get(), *user))
            return std::unexpected(std::string("the instance pipe is not served by this user"));
        char ack[kAck.size()];
        if (!write_all(h.get(), frame(message), nullptr, deadline) ||
            !read_exact(h.get(), ack, sizeof ack, nullptr, deadline) || std::string_view(ack, sizeof ack) != kAck)
            return std::unexpected(std::string("the running instance did not take the launch"));
        return {};
    }
}

// ------------------------------------------------------------------ the facility

namespace {

class SingleInstanceFacility final : public host::Facility {
public:
    explicit SingleInstanceFacility(SecondLaunchHandler on_second_launch)
        : on_second_launch_(std::move(on_second_launch)) {}

    std::string_view name() const override { return "single-instance"; }

    Status init(App& app) override {
        auto names = instance_names(app.context().identifier);
        // Without names or objects for the guard the program runs unguarded
        // rather than not at all.
        if (!names) return {};
        auto guard = InstanceGuard::acquire(*names);
        if (!guard) return {};
        if (!*guard) {
            // The arguments as the user gave them, from the UTF-16 command line.
            auto handed =
                hand_over(names->pipe, os::win::launch_arguments(), current_folder(), std::chrono::seconds(5));
            // Still a second launch: it ends, and says why its arguments went nowhere.
            if (!handed) report_launch_not_handed_over(handed.error());
            std::fflush(nullptr);
            std::_Exit(0);
        }
        // A guard that cannot listen still holds the mutex: the program runs
        // alone, and later launches end without reaching it.
        if (!(*guard)->not_listening().empty()) {
            report_launches_not_heard((*guard)->not_listening());
        } else if (auto ok = (*guard)->listen(launch_on_main_thread(app, on_second_launch_)); !ok) {
            return std::unexpected(ok.error());
        }
        app.manage<host::SingleInstance>(*guard);
        return {};
    }

private:
    SecondLaunchHandler on_second_launch_;
};

}  // namespace

std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch) {
    return std::make_unique<SingleInstanceFacility>(std::move(on_second_launch));
}

}  // namespace host::windows_host
