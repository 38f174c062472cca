// vesk_core.authentication.client.service.client_aware_service: resolves the
// calling client from its API key (verified first, then loaded again by id)
// or from a bare client id. Every service that takes a client API key finds
// its client here.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::service::client_aware_service {

static const char* const kInitDoc =
    "Initialize the service.\n"
    "\n"
    "        Args:\n"
    "            client_repository (BaseRepository): The client repository\n"
    "        ";

static const char* const kByApiKeyDoc =
    "Get the client of an API key.\n"
    "\n"
    "        Args:\n"
    "            api_key (str): The client API key\n"
    "\n"
    "        Returns:\n"
    "            ClientModel: The client\n"
    "\n"
    "        Raises:\n"
    "            InvalidClientException: If the API key is malformed or not valid, or the client is not found\n"
    "        ";

static const char* const kByIdDoc =
    "Get a client by its id.\n"
    "\n"
    "        Args:\n"
    "            client_id (UUID): The client id\n"
    "\n"
    "        Returns:\n"
    "            ClientModel: The client\n"
    "\n"
    "        Raises:\n"
    "            InvalidClientException: If the client is not found\n"
    "        ";

// def __init__(self, client_repository: BaseRepository)
static py::object ClientAwareService___init__(vrt::Args& a) {
    py::handle self = a[0];
    vrt::setattr(self, VRT_ID(client_repository), a[1]);
    py::object repository = vrt::getattr(self, VRT_ID(client_repository));
    vrt::setattr(self, VRT_ID(verify_client_service), vrt::call(a.global(VRT_ID(VerifyClientService)), {repository}));
    vrt::setattr(self, VRT_ID(client_helper), vrt::call(a.global(VRT_ID(ClientHelper)), {}));
    return py::none();
}

// client_repository.get_client_by_id(client_id), or InvalidClientException
// "Client not found." when that gives nothing.
static py::object load_client(vrt::Args& a, py::handle client_id) {
    py::object client =
        vrt::call_method(vrt::getattr(a[0], VRT_ID(client_repository)), VRT_ID(get_client_by_id), {client_id});
    if (!vrt::truthy(client)) {
        vrt::raise_instance(vrt::call(a.global(VRT_ID(InvalidClientException)), {VRT_STR("Client not found.")}));
    }
    return client;
}

// def get_client_by_api_key(self, api_key: str) -> ClientModel
static py::object ClientAwareService_get_client_by_api_key(vrt::Args& a) {
    py::handle self = a[0], api_key = a[1];
    py::object client = vrt::call_method(vrt::getattr(self, VRT_ID(client_helper)), VRT_ID(to_client), {api_key});
    vrt::call_method(vrt::getattr(self, VRT_ID(verify_client_service)), VRT_ID(verify_api_key), {api_key});
    return load_client(a, vrt::getattr(client, VRT_ID(id)));
}

// def get_client_by_id(self, client_id: UUID) -> ClientModel
static py::object ClientAwareService_get_client_by_id(vrt::Args& a) { return load_client(a, a[1]); }

void exec(vrt::Module& m) {
    m.doc("Module for Client Aware service.");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.client.helper.helper", {"ClientHelper"});
    m.from_import("vesk_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    m.from_import("vesk_core.authentication.client.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientModel"});
    m.from_import("vesk_core.exception", {"InvalidClientException"});

    py::object client_model = m.get("ClientModel");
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
