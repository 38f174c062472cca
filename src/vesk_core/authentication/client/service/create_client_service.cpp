// vesk_core.authentication.client.service.create_client_service: registers
// a new API client with a fresh id and secret and hands out its API key,
// built from the record as the store returned it. The key is never stored.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::service::create_client_service {

static const char* const kInitDoc = R"(Initialize the service.

        Args:
            client_repository (BaseRepository): The client repository
        )";

static const char* const kCreateClientDoc = R"(Create client.

        Args:
            client_name (str): The name of the client

        Returns:
            Client: The created client
        )";

// def __init__(self, client_repository: BaseRepository)
static py::object CreateClientService___init__(vrt::Args& a, py::handle self, py::handle client_repository) {
    // Only the repository and a fresh ClientHelper are kept. No verification service is needed to
    // create a client.
    vrt::setattr(self, VRT_ID(client_repository), client_repository);
    vrt::setattr(self, VRT_ID(client_helper), vrt::call(a.global(VRT_ID(ClientHelper)), {}));
    return py::none();
}

// def create_client(self, client_name: str) -> Client
static py::object CreateClientService_create_client(vrt::Args& a, py::handle self, py::handle client_name) {
    // Each call draws a new random uuid4 id, and the helper's generate_secret supplies the secret.
    py::object client_id = vrt::call(a.global(VRT_ID(uuid4)), {});
    py::object secret = vrt::call_method(vrt::getattr(self, VRT_ID(client_helper)), VRT_ID(generate_secret));
    // ClientBasic validates the id, name and secret before the store sees them.
    py::object record = vrt::call_kw(a.global(VRT_ID(ClientBasic)), {},
                                     {{"id", client_id}, {"name", client_name}, {"secret", secret}});
    // Everything after this point reads the store's returned record. So is_active and created_at
    // are the store's values; with the SQL store these are True and the insert time.
    py::object stored =
        vrt::call_method(vrt::getattr(self, VRT_ID(client_repository)), VRT_ID(create_client), {record});

    py::object id = vrt::getattr(stored, VRT_ID(id));
    py::object name = vrt::getattr(stored, VRT_ID(name));
    // build_api_key gets the whole stored record, secret included. For verification to succeed,
    // to_client on this key must give back the same id and secret.
    py::object api_key = vrt::call_method(vrt::getattr(self, VRT_ID(client_helper)), VRT_ID(build_api_key), {stored});
    py::object is_active = vrt::getattr(stored, VRT_ID(is_active));
    py::object created_at = vrt::getattr(stored, VRT_ID(created_at));
    // The returned Client has no secret field, and the api_key is never written to the store.
    // Losing the key means losing the caller's only copy of the secret.
    return vrt::call_kw(a.global(VRT_ID(Client)), {},
                        {{"id", id}, {"name", name}, {"api_key", api_key}, {"is_active", is_active},
                         {"created_at", created_at}});
}

void exec(vrt::Module& m) {
    m.doc("Module for Create Client service.");
    m.from_import("uuid", {"uuid4"});
    m.from_import("vesk_core.authentication.client.helper.helper", {"ClientHelper"});
    m.from_import("vesk_core.authentication.client.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientBasic", "Client"});

    vrt::ClassBuilder c(m, "CreateClientService", {}, "Service for creating clients.");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("client_repository", m.get("BaseRepository"))},
                       .body = CreateClientService___init__,
                       .doc = kInitDoc});
    // The return annotation is the public Client, not ClientModel, so callers never receive the
    // stored secret directly.
    c.def("create_client", {.params = {vrt::arg("self"), vrt::arg("client_name", vrt::builtin("str"))},
                            .returns = m.get("Client"),
                            .body = CreateClientService_create_client,
                            .doc = kCreateClientDoc});
    c.create();
}

}  // namespace vesk_core::authentication::client::service::create_client_service
