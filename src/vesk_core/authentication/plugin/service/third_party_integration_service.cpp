// vesk_core.authentication.plugin.service.third_party_integration_service:
// a user's third-party integration credentials, per client, user and
// connector. Every operation hands its arguments, by position, to the
// repository operation of the same name and returns that operation's result
// unchanged.
#include "runtime/runtime.h"
#include "vesk_core/authentication/plugin/signatures.h"

namespace vesk_core::authentication::plugin::service::third_party_integration_service {

// self.third_party_integration_repository
static py::object repository(py::handle self) {
    // Read on every call rather than cached, so it returns whatever object __init__ stored under
    // this name.
    return vrt::getattr(self, VRT_ID(third_party_integration_repository));
}

// def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool
static py::object ThirdPartyIntegrationService_has_integration(vrt::Args& a, py::handle self, py::handle client_id,
                                                               py::handle user_id, py::handle connector) {
    // Arguments are passed by position, so the repository's parameters must keep the order
    // client_id, user_id, connector that integration_key gives.
    return vrt::call_method(repository(self), VRT_ID(has_integration), {client_id, user_id, connector});
}

// def get_integration(self, client_id: UUID, user_id: UUID, connector: str) -> ThirdPartyIntegrationAuth | None
static py::object ThirdPartyIntegrationService_get_integration(vrt::Args& a, py::handle self, py::handle client_id,
                                                               py::handle user_id, py::handle connector) {
    // The repository's result is returned as is; under BaseRepository that is None or a
    // ThirdPartyIntegrationAuth.
    return vrt::call_method(repository(self), VRT_ID(get_integration), {client_id, user_id, connector});
}

// def get_integrations(self, client_id: UUID, user_id: UUID) -> list[ThirdPartyIntegrationAuth]
static py::object ThirdPartyIntegrationService_get_integrations(vrt::Args& a, py::handle self, py::handle client_id,
                                                                py::handle user_id) {
    // Only client_id and user_id are passed, matching integration_key(m, false) below.
    return vrt::call_method(repository(self), VRT_ID(get_integrations), {client_id, user_id});
}

// def create_integration(self, integration: ThirdPartyIntegrationAuth)
static py::object ThirdPartyIntegrationService_create_integration(vrt::Args& a, py::handle self,
                                                                  py::handle integration) {
    // The whole record is forwarded; the id in the returned record comes from the repository.
    return vrt::call_method(repository(self), VRT_ID(create_integration), {integration});
}

// def delete_integration(self, client_id: UUID, user_id: UUID, connector: str) -> None
static py::object ThirdPartyIntegrationService_delete_integration(vrt::Args& a, py::handle self, py::handle client_id,
                                                                  py::handle user_id, py::handle connector) {
    // Under BaseRepository's contract, deleting an absent integration is not an error, so it is
    // not an error here either.
    return vrt::call_method(repository(self), VRT_ID(delete_integration), {client_id, user_id, connector});
}

void exec(vrt::Module& m) {
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.plugin.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.plugin.repository.models", {"ThirdPartyIntegrationAuth"});

    py::object Integration = m.get("ThirdPartyIntegrationAuth");

    // A plain class with no declared base. It reaches a repository only through the attribute set
    // in __init__.
    vrt::ClassBuilder c(m, "ThirdPartyIntegrationService");
    // The parameter is annotated BaseRepository, so any implementation, such as the SQL one, can
    // be passed in. store_parameters is the body, and repository() reads the value back under the
    // parameter's name.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("third_party_integration_repository",
                                                             m.get("BaseRepository"))},
                       .body = vrt::store_parameters});
    // Each method takes the same parameter list as the matching BaseRepository method, so the
    // service and repository signatures stay in step.
    c.def("has_integration", {.params = integration_key(m),
                              .returns = vrt::builtin("bool"),
                              .body = ThirdPartyIntegrationService_has_integration});
    c.def("get_integration", {.params = integration_key(m),
                              .returns = vrt::or_none(Integration),
                              .body = ThirdPartyIntegrationService_get_integration});
    c.def("get_integrations", {.params = integration_key(m, false),
                               .returns = vrt::getitem(vrt::builtin("list"), Integration),
                               .body = ThirdPartyIntegrationService_get_integrations});
    // create_integration declares no return annotation, unlike the other four methods; it still
    // returns the repository's record as is.
    c.def("create_integration", {.params = {vrt::arg("self"), vrt::arg("integration", Integration)},
                                 .body = ThirdPartyIntegrationService_create_integration});
    c.def("delete_integration", {.params = integration_key(m),
                                 .returns = py::none(),
                                 .body = ThirdPartyIntegrationService_delete_integration});
    c.create();
}

}  // namespace vesk_core::authentication::plugin::service::third_party_integration_service
