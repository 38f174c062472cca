// Native recursion guard: the interpreter's recursion limit plus a cap on the
// C stack that one native call may use, whatever that limit is set to.
#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>

namespace vrt {

// Far below the 8 MiB of a default Linux thread, and thousands of levels of
// nesting for the helpers that use it.
static constexpr uintptr_t kNativeStackBudget = uintptr_t(1) << 20;
// Left free below the deepest level on a small stack: room for the error
// path and the calls that a level makes.
static constexpr uintptr_t kStackReserve = uintptr_t(64) << 10;

static inline uintptr_t stack_position() noexcept {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// The lowest address the running thread's stack may reach while keeping the
// reserve free (stacks grow downwards on every platform we build for); 0 when
// the bounds are unknown. Asked once per thread: for the main thread glibc
// reads /proc to answer.
static uintptr_t stack_floor() noexcept {
    thread_local uintptr_t floor = 1;
    if (floor != 1) return floor;
    floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
            uintptr_t reserve = std::min<uintptr_t>(kStackReserve, size / 4);
            floor = reinterpret_cast<uintptr_t>(addr) + reserve;
        }
        pthread_attr_destroy(&attr);
    }
    return floor;
}

NativeStack::NativeStack() noexcept {
    uintptr_t here = stack_position();
    uintptr_t limit = here > kNativeStackBudget ? here - kNativeStackBudget : 0;
    limit_ = std::max(limit, stack_floor());
}

bool NativeStack::enter() const noexcept {
    if (stack_position() < limit_) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    return Py_EnterRecursiveCall("") == 0;
}

}  // namespace vrt
