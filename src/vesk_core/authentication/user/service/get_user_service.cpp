// vesk_core.authentication.user.service.get_user_service: reading the users
// of the client that an API key names, by id or by identifier, and a user
// together with the basic records of its third-party integrations (never
// their credentials).
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::service::get_user_service {

// Stores its parameters, client_aware_service first (the order of the
// instance's fields).
// def __init__(self, user_repository: BaseRepository, client_aware_service: ClientAwareService,
//        third_party_integration_service: ThirdPartyIntegrationService)
static py::object GetUserService___init__(vrt::Args& a, py::handle self, py::handle user_repository,
                                          py::handle client_aware_service, py::handle third_party_integration_service) {
    vrt::setattr(self, VRT_ID(client_aware_service), client_aware_service);
    vrt::setattr(self, VRT_ID(user_repository), user_repository);
    vrt::setattr(self, VRT_ID(third_party_integration_service), third_party_integration_service);
    return py::none();
}

// The client that `api_key` names.
static py::object client_of(py::handle self, py::handle api_key) {
    py::object client_aware_service = vrt::getattr(self, VRT_ID(client_aware_service));
    return vrt::call_method(client_aware_service, VRT_ID(get_client_by_api_key), {api_key});
}

// self.user_repository.<operation>(client.id, key) for the api_key's client
static py::object read_user(py::handle self, py::handle api_key, PyObject* operation, py::handle key) {
    py::object client = client_of(self, api_key);
    py::object method = vrt::getattr(vrt::getattr(self, VRT_ID(user_repository)), operation);
    return vrt::call(method, {vrt::getattr(client, VRT_ID(id)), key});
}

// def get_user(self, api_key: str, user_id: UUID) -> UserModel | None
static py::object GetUserService_get_user(vrt::Args& a, py::handle self, py::handle api_key, py::handle user_id) {
    return read_user(self, api_key, VRT_ID(get_user), user_id);
}

// def get_user_by_identifier(self, api_key: str, identifier: str) -> UserModel | None
static py::object GetUserService_get_user_by_identifier(vrt::Args& a, py::handle self, py::handle api_key,
                                                       py::handle identifier) {
    return read_user(self, api_key, VRT_ID(get_user_by_identifier), identifier);
}

// A ThirdPartyIntegrationAuthBasic of the five basic fields of an
// integration record: a derived record (with its credential) is not kept.
static py::object basic_integration(vrt::Args& a, py::handle integration) {
    py::object model_validate = vrt::getattr(a.global(VRT_ID(ThirdPartyIntegrationAuthBasic)), VRT_ID(model_validate));
    PyObject* const names[] = {VRT_ID(id), VRT_ID(client_id), VRT_ID(user_id), VRT_ID(connector),
                               VRT_ID(user_identifier)};
    py::dict fields;
    for (PyObject* name : names) vrt::setitem(fields, name, vrt::getattr(integration, name));
    return vrt::call(model_validate, {fields});
}

// None when the key's client has no such user.
// def get_user_complete(self, api_key: str, user_id: UUID) -> UserComplete | None
static py::object GetUserService_get_user_complete(vrt::Args& a, py::handle self, py::handle api_key,
                                                   py::handle user_id) {
    py::object user = vrt::call_method(self, VRT_ID(get_user), {api_key, user_id});
    if (user.is_none()) return py::none();

    py::object client = client_of(self, api_key);
    py::object service = vrt::getattr(self, VRT_ID(third_party_integration_service));
    py::object get_integrations = vrt::getattr(service, VRT_ID(get_integrations));
    py::object records = vrt::call(get_integrations, {vrt::getattr(client, VRT_ID(id)), user_id});
    py::list integrations;
    vrt::for_each(records, [&](py::object record) { integrations.append(basic_integration(a, record)); });

    py::object UserComplete = a.global(VRT_ID(UserComplete));
    py::object id = vrt::getattr(user, VRT_ID(id));
    py::object secret_preview = vrt::getattr(user, VRT_ID(secret_preview));
    py::object identifier = vrt::getattr(user, VRT_ID(identifier));
    py::object is_active = vrt::getattr(user, VRT_ID(is_active));
    py::object client_id = vrt::getattr(client, VRT_ID(id));
    return vrt::call_kw(UserComplete, {},
                        {{"id", id},
                         {"secret_preview", secret_preview},
                         {"identifier", identifier},
                         {"is_active", is_active},
                         {"client_id", client_id},
                         {"integrations", integrations}});
}

void exec(vrt::Module& m) {
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    m.from_import("vesk_core.authentication.plugin.repository.models", {"ThirdPartyIntegrationAuthBasic"});
    m.from_import("vesk_core.authentication.plugin.service.third_party_integration_service",
                  {"ThirdPartyIntegrationService"});
    m.from_import("vesk_core.authentication.user.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.user.repository.models", {"UserComplete", "UserModel"});

    py::object str = vrt::builtin("str"), UUID = m.get("UUID");

    vrt::ClassBuilder c(m, "GetUserService");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("user_repository", m.get("BaseRepository")),
                                  vrt::arg("client_aware_service", m.get("ClientAwareService")),
                                  vrt::arg("third_party_integration_service", m.get("ThirdPartyIntegrationService"))},
                       .body = GetUserService___init__});
    c.def("get_user", {.params = {vrt::arg("self"), vrt::arg("api_key", str), vrt::arg("user_id", UUID)},
                       .returns = vrt::or_none(m.get("UserModel")),
                       .body = GetUserService_get_user});
    c.def("get_user_by_identifier",
          {.params = {vrt::arg("self"), vrt::arg("api_key", str), vrt::arg("identifier", str)},
           .returns = vrt::or_none(m.get("UserModel")),
           .body = GetUserService_get_user_by_identifier});
    c.def("get_user_complete", {.params = {vrt::arg("self"), vrt::arg("api_key", str), vrt::arg("user_id", UUID)},
                                .returns = vrt::or_none(m.get("UserComplete")),
                                .body = GetUserService_get_user_complete});
    c.create();
}

}  // namespace vesk_core::authentication::user::service::get_user_service
