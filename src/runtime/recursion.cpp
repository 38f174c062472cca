// Native recursion guard: the interpreter's recursion limit plus a cap on the
// C stack that one native call may use, whatever that limit is set to.
#include "runtime/runtime.h"

namespace vrt {

// Far below any thread stack the interpreter runs on (8 MiB by default on
// Linux), and thousands of levels of nesting for the helpers that use it.
static constexpr uintptr_t kNativeStackBudget = uintptr_t(1) << 20;

static inline uintptr_t stack_position() noexcept {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

NativeStack::NativeStack() noexcept : base_(stack_position()) {}

bool NativeStack::enter() const noexcept {
    uintptr_t here = stack_position();
    uintptr_t used = here < base_ ? base_ - here : here - base_;
    if (used > kNativeStackBudget) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    return Py_EnterRecursiveCall("") == 0;
}

}  // namespace vrt
