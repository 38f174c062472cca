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

static const char* const kSetServicesDoc =
    "Set the services of the authentication kit.\n"
    "\n"
    "    Args:\n"
    "        services_dict (dict): The services, under the names of their slots\n"
    "        initialized (bool): The value of the initialized flag\n"
    "    ";

// def set_services(services_dict: dict, initialized: bool = True) -> None
static py::object set_services(vrt::Args& a) {
    py::handle services_dict = a[0], globals = a.globals();
    for (const char* slot : kSlots) {
        py::str name(slot);
        py::object service = vrt::getitem(services_dict, name);
        if (PyDict_SetItem(globals.ptr(), name.ptr(), service.ptr()) < 0) vrt::throw_error();
    }
    if (PyDict_SetItem(globals.ptr(), VRT_ID(_initialized), a[1].ptr()) < 0) vrt::throw_error();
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
