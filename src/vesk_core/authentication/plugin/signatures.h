// What the third-party integration repository interface, its SQL
// implementation and the service declare alike: the parameters that name
// the integrations of one user, or the one integration of a connector.
#pragma once

#include "runtime/runtime.h"

#include <vector>

namespace vesk_core::authentication::plugin {

// (self, client_id: UUID, user_id: UUID, connector: str), or without the
// connector; UUID is the module's global of that name.
inline std::vector<vrt::Param> integration_key(const vrt::Module& m, bool with_connector = true) {
    py::object UUID = m.get("UUID");
    std::vector<vrt::Param> params{vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID)};
    if (with_connector) params.push_back(vrt::arg("connector", vrt::builtin("str")));
    return params;
}

}  // namespace vesk_core::authentication::plugin
