// vesk_core.authentication.client.service.client_aware_service: resolves the
// calling client from its API key (verified first, then loaded again by id)
// or from a bare client id. Every service that takes a client API key finds
// its client here.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::service::client_aware_service {

static const char* const kInitDoc = R"(Initialize the service.

        Args:
            client_repository (BaseRepository): The client repository
        )";

static const char* const kByApiKeyDoc = R"(Get the client of an API key.

        Args:
            api_key (str): The client API key

        Returns:
            ClientModel: The client

        Raises:
            InvalidClientException: If the API key is malformed or not valid, or the client is not found
        )";

static const char* const kByIdDoc = R"(Get a client by its id.

        Args:
            client_id (UUID): The client id

        Returns:
            ClientModel: The client

        Raises:
            InvalidClientException: If the client is not found
        )";

// def __init__(self, client_repository: BaseRepository)
static py::object ClientAwareService___init__(vrt::Args& a, py::handle self, py::handle client_repository) {
    // The repository is stored first and read back, and that same object goes to a new
    // VerifyClientService. Key checking and client loading therefore read one store.
    vrt::setattr(self, VRT_ID(client_repository), client_repository);
    py::object repository = vrt::getattr(self, VRT_ID(client_repository));
    vrt::setattr(self, VRT_ID(verify_client_service), vrt::call(a.global(VRT_ID(VerifyClientService)), {repository}));
    // Each service gets its own ClientHelper, which turns an API key into a client with an id and
    // a secret.
    vrt::setattr(self, VRT_ID(client_helper), vrt::call(a.global(VRT_ID(ClientHelper)), {}));
    return py::none();
}

// client_repository.get_client_by_id(client_id), or InvalidClientException
// "Client not found." when that gives nothing.
static py::object load_client(vrt::Args& a, py::handle self, py::handle client_id) {
    // A falsy result, such as None from the SQL store for an unknown or inactive id or after a
    // failed read, becomes InvalidClientException "Client not found.".
    py::object client =
        vrt::call_method(vrt::getattr(self, VRT_ID(client_repository)), VRT_ID(get_client_by_id), {client_id});
    if (!vrt::truthy(client)) a.raise(VRT_ID(InvalidClientException), "Client not found.");
    return client;
}

// def get_client_by_api_key(self, api_key: str) -> ClientModel
static py::object ClientAwareService_get_client_by_api_key(vrt::Args& a, py::handle self, py::handle api_key) {
    // to_client runs before anything touches the store, so whatever it raises for an unreadable
    // key comes first. verify_api_key then raises "Invalid API Key." when the key's client is
    // missing, inactive or holds another secret.
    py::object client = vrt::call_method(vrt::getattr(self, VRT_ID(client_helper)), VRT_ID(to_client), {api_key});
    vrt::call_method(vrt::getattr(self, VRT_ID(verify_client_service)), VRT_ID(verify_api_key), {api_key});
    // A second store read follows, by the id parsed from the key. The caller gets the stored
    // record, not the one decoded from the key.
    return load_client(a, self, vrt::getattr(client, VRT_ID(id)));
}

// def get_client_by_id(self, client_id: UUID) -> ClientModel
static py::object ClientAwareService_get_client_by_id(vrt::Args& a, py::handle self, py::handle client_id) {
    // No key or secret is checked here. With the SQL store, an inactive id still counts as not
    // found.
    return load_client(a, self, client_id);
}

void exec(vrt::Module& m) {
    m.doc("Module for Client Aware service.");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.client.helper.helper", {"ClientHelper"});
    m.from_import("vesk_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    m.from_import("vesk_core.authentication.client.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientModel"});
    m.from_import("vesk_core.exception", {"InvalidClientException"});

    py::object client_model = m.get("ClientModel");
    // The class has no base. It is built with __init__ and the two lookups, all of which read
    // self.client_repository.
    vrt::ClassBuilder c(m, "ClientAwareService", {}, "Service for resolving the calling client.");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("client_repository", m.get("BaseRepository"))},
                       .body = ClientAwareService___init__,
                       .doc = kInitDoc});
    c.def("get_client_by_api_key", {.params = {vrt::arg("self"), vrt::arg("api_key", vrt::builtin("str"))},
                                    .returns = client_model,
                                    .body = ClientAwareService_get_client_by_api_key,
                                    .doc = kByApiKeyDoc});
    c.def("get_client_by_id", {.params = {vrt::arg("self"), vrt::arg("client_id", m.get("UUID"))},
                               .returns = client_model,
                               .body = ClientAwareService_get_client_by_id,
                               .doc = kByIdDoc});
    c.create();
}

}  // namespace vesk_core::authentication::client::service::client_aware_service
