// Threads that the interpreter ends while they are inside the package.
//
// Once the interpreter has begun to finalise, a thread that asks for the GIL
// back (a daemon thread returning from a socket read, or switching between
// bytecodes of Python code the package called) is ended with pthread_exit.
// Its forced unwinding runs through every frame on the thread's stack. The
// interpreter's own C frames have nothing to clean up, but the package's
// have: destructors that release Python objects, handlers that call the C
// API. Run without the GIL while the main thread tears the interpreter
// down, they corrupt memory or abort the process.
//
// So the unwinding goes no further than the first of the package's frames
// that would run code on its way out: the thread is parked there, holding
// nothing, until the process exits (as later interpreters park such threads
// themselves). No destructor of the package runs without the GIL, and no
// handler sees the unwinding.
//
// The place to stop it is the C++ personality routine, which the unwinder
// calls for every frame with cleanups before running them. The extension is
// linked with `--wrap=__gxx_personality_v0`, so that the frames compiled into
// it (the engine, the modules and the pybind11 code they use) name the
// routine below; every other library keeps the standard one.
#include "runtime/runtime.h"

#include <unwind.h>
#include <unistd.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
    // A forced unwinding (pthread_exit or a cancellation) while the
    // interpreter finalises is the interpreter ending this thread. Reading
    // the finalising state needs no GIL.
    if ((actions & _UA_FORCE_UNWIND) && _Py_IsFinalizing()) {
        for (;;) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
