// Typed owners over GLib: GObject references with explicit adopt (transfer
// full) and retain (transfer none), gchar*, GError* and GBytes* owners, a
// move-only signal connection, and the guard every C callback runs its body in
// so that no exception crosses into GTK.
#pragma once

#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace glib {

// One strong reference to a GObject (or a subclass).
template <class T>
class Object {
public:
    Object() noexcept = default;

    // Takes over a reference the caller already owns (a "transfer full" return).
    static Object adopt(T* object) noexcept { return Object(object); }

    // Takes a reference of its own to an object someone else owns ("transfer none").
    // A floating reference is sunk, so the owner is the only one.
    static Object retain(T* object) noexcept {
        if (object) g_object_ref_sink(object);
        return Object(object);
    }

    Object(const Object& other) noexcept : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    Object(Object&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Object() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    void reset() noexcept {
        if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    explicit Object(T* object) noexcept : object_(object) {}

    T* object_ = nullptr;
};

struct FreeDeleter {
    void operator()(void* memory) const noexcept { g_free(memory); }
};
struct ErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct BytesDeleter {
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};

using CharPtr = std::unique_ptr<gchar, FreeDeleter>;
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;
struct VariantDeleter {
    void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// The text of a gchar* GLib hands over (transfer full); "" for null.
inline std::string take_string(gchar* text) {
    CharPtr owner(text);
    return owner ? std::string(owner.get()) : std::string();
}

inline std::string error_text(const GError* error) {
    return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// A signal handler that is disconnected when this goes away. It watches its
// instance through a weak reference, so an instance finalised first is fine.
class SignalConnection {
public:
    SignalConnection() noexcept = default;
    SignalConnection(gpointer instance, gulong handler_id) noexcept : id_(handler_id) {
        g_weak_ref_init(&instance_, instance);
        armed_ = true;
    }
    SignalConnection(SignalConnection&& other) noexcept { take(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() noexcept {
        if (!armed_) return;
        if (gpointer instance = g_weak_ref_get(&instance_)) {
            if (g_signal_handler_is_connected(instance, id_)) g_signal_handler_disconnect(instance, id_);
            g_object_unref(instance);
        }
        g_weak_ref_clear(&instance_);
        armed_ = false;
    }

private:
    void take(SignalConnection& other) noexcept {
        armed_ = std::exchange(other.armed_, false);
        id_ = other.id_;
        if (armed_) {
            gpointer instance = g_weak_ref_get(&other.instance_);
            g_weak_ref_init(&instance_, instance);
            if (instance) g_object_unref(instance);
            g_weak_ref_clear(&other.instance_);
        }
    }

    GWeakRef instance_{};
    gulong id_ = 0;
    bool armed_ = false;
};

// Runs a callback body for GLib: an exception is logged on stderr with the
// callback's name and turned into `fallback`.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", where);
    }
    return fallback;
}

template <class F>
void guarded_void(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", where);
    }
}

// Connects `callback` with a heap copy of `data` as user data, deleted by
// GLib when the handler goes away (destroy-notify), so nothing leaks.
template <class Data, class Callback>
gulong connect_owned(gpointer instance, const char* signal, Callback callback, Data data) {
    auto* boxed = new Data(std::move(data));
    return g_signal_connect_data(
        instance, signal, reinterpret_cast<GCallback>(callback), boxed,
        [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags{});
}

// Connects a plain function with unowned user data.
template <class Callback>
gulong connect(gpointer instance, const char* signal, Callback callback, gpointer data) {
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), data, nullptr,
                                 GConnectFlags{});
}

}  // namespace glib
