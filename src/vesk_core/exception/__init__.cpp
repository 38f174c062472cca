// vesk_core.exception: re-exports three classes of the exception family.
#include "runtime/runtime.h"

namespace vesk_core::exception {

void exec(vrt::Module& m) {
    m.from_import("vesk_core.exception.base", {"VeskException", "InvalidClientException", "UnauthorizedException"});
    m.all({"VeskException", "UnauthorizedException", "InvalidClientException"});
}

}  // namespace vesk_core::exception
