// The deadline of one masking exchange (vesk_core.logger.ner_pii_logger_handler),
// kept by native means: every socket the HTTP client connects on the calling
// thread during the exchange is seen through the interpreter's audit event
// for a socket's connect and noted, and one watchdog thread shuts the noted
// sockets down at the deadline, which ends whatever read or connect is under
// way on them. A connect attempted after the deadline is refused.
//
// The watchdog's thread never touches the interpreter: it works on
// duplicates of the sockets' descriptors, which stay open (so cannot be
// reused) until their exchange ends and closes them under the same mutex.
// A process where the audit hook cannot be added, or no thread started,
// leaves exchanges unwatched.
#pragma once

#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk_core::logger::ner_pii_logger_handler {

using Clock = std::chrono::steady_clock;

// The sockets of one exchange, shut at its deadline.
struct Watched {
    Clock::time_point deadline;
    std::vector<int> fds;  // duplicates of the sockets' descriptors, owned here
    bool expired = false;
};

// Shuts the sockets of exchanges whose deadline has passed.
class Watchdog {
public:
    // Whether the watchdog's thread runs.
    bool start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                std::thread(&Watchdog::run, this).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // no thread to be had: exchanges go unwatched
            }
        }
        return started_;
    }
    void add(Watched* watched) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watching_.push_back(watched);
        }
        changed_.notify_one();
    }
    void remove(Watched* watched) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto at = std::find(watching_.begin(), watching_.end(), watched); at != watching_.end())
            watching_.erase(at);
        for (int fd : watched->fds) ::close(fd);
        watched->fds.clear();
    }
    // Takes `fd` into the watch; false when the deadline has passed (the
    // socket is then shut at once).
    bool note(Watched* watched, int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched->fds.push_back(fd);
        if (watched->expired) ::shutdown(fd, SHUT_RDWR);
        return !watched->expired;
    }
    bool expired(Watched* watched) {
        std::lock_guard<std::mutex> lock(mutex_);
        return watched->expired;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Clock::time_point now = Clock::now(), next = Clock::time_point::max();
            for (Watched* watched : watching_) {
                if (watched->expired) continue;
                if (watched->deadline <= now) {
                    watched->expired = true;
                    for (int fd : watched->fds) ::shutdown(fd, SHUT_RDWR);
                } else {
                    next = std::min(next, watched->deadline);
                }
            }
            if (next == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Watched*> watching_;
    bool started_ = false;
};

// The exchange under way on this thread, if it is watched.
inline thread_local Watched* current_watch = nullptr;

inline Watchdog* watchdog();

// Notes the socket of a "socket.connect" event (its arguments: the socket
// and the address) in the watched exchange.
inline void note_connect(Watched* watched, py::handle args) {
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return;
    int fd;
    try {
        fd = vrt::ok(PyObject_AsFileDescriptor(PyTuple_GET_ITEM(args.ptr(), 0)));
    } catch (...) {
        vrt::caught();  // no descriptor to watch
        return;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    if (!watchdog()->note(watched, copy))
        vrt::raise(PyExc_TimeoutError, "the masking exchange's deadline has passed");
}

// The audit hook: outside a watched exchange it looks at one thread-local
// pointer.
inline int on_audit_event(const char* event, PyObject* args, void*) {
    Watched* watched = current_watch;
    if (!watched || std::strcmp(event, "socket.connect") != 0) return 0;
    return vrt::guard([&] { note_connect(watched, args); }) ? 0 : -1;
}

// This process's watchdog (with the interpreter). A child made by fork has
// one of its own: the parent's thread does not run in it, and its mutex may
// have been held at the fork. Null when exchanges cannot be watched.
inline Watchdog* watchdog() {
    static Watchdog* current = nullptr;
    static pid_t owner = 0;
    static bool hooked = false, unhookable = false;
    if (!hooked) {
        if (unhookable) return nullptr;
        // The audit hook stays for the life of the process, children
        // included. (A host's own audit hook may refuse it without an error:
        // exchanges then go unwatched.)
        hooked = PySys_AddAuditHook(on_audit_event, nullptr) == 0;
        if (PyErr_Occurred()) vrt::Error::fetch();  // dropped: the exchange goes unwatched
        if (!hooked) {
            unhookable = true;
            return nullptr;
        }
    }
    if (!current || owner != getpid()) {
        current = new Watchdog;  // a parent's watchdog is left as it was
        owner = getpid();
    }
    return current->start() ? current : nullptr;
}

// Watches the exchange for the scope.
class Watch {
public:
    explicit Watch(Clock::time_point deadline) : dog_(watchdog()), previous_(current_watch) {
        watched_.deadline = deadline;
        if (!dog_) return;
        dog_->add(&watched_);
        current_watch = &watched_;
    }
    ~Watch() {
        if (!dog_) return;
        current_watch = previous_;
        dog_->remove(&watched_);
    }
    // Whether the deadline passed while the exchange was watched.
    bool expired() { return dog_ && dog_->expired(&watched_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    Watchdog* dog_;
    Watched* previous_;
    Watched watched_;
};

}  // namespace vesk_core::logger::ner_pii_logger_handler
