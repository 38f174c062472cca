// vesk_core.authentication.service: the ten service slots of the
// authentication kit and the flag `_initialized`. `set_services` rebinds the
// slots one after the other, in slot order, and the flag last; hosts read
// the services from this module's attributes.
#include "runtime/runtime.h"

namespace vesk_core::authentication::service {

static const char* const kSlots[] = {
    "create_client_service", "client_aware_service", "verify_client_service", "create_user_service",
    "get_user_service",      "authenticate_user_service", "create_token_service", "verify_token_service",
    "revoke_token_service",  "third_party_integration_service",
};

static const char* const kSetServicesDoc = R"(Set the services of the authentication kit.

    Args:
        services_dict (dict): The services, under the names of their slots
        initialized (bool): The value of the initialized flag
    )";

// def set_services(services_dict: dict, initialized: bool = True) -> None
static py::object set_services(vrt::Args& a, py::handle services_dict, py::handle initialized) {
    py::handle globals = a.globals();
    for (const char* slot : kSlots) {
        py::str name(slot);
        vrt::setitem(globals, name, vrt::getitem(services_dict, name));
    }
    vrt::setitem(globals, VRT_ID(_initialized), initialized);
    return py::none();
}

void exec(vrt::Module& m) {
    m.doc("Service slots of the authentication kit.");
    m.set("_initialized", py::bool_(false));
    for (const char* slot : kSlots) m.set(slot, py::none());
    m.def({.qualname = "set_services",
           .params = {vrt::arg("services_dict", vrt::builtin("dict")),
                      vrt::arg("initialized", vrt::builtin("bool"), py::bool_(true))},
           .returns = py::none(),
           .body = set_services,
           .doc = kSetServicesDoc});
}

}  // namespace vesk_core::authentication::service
