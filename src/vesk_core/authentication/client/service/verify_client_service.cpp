// vesk_core.authentication.client.service.verify_client_service: whether a
// client API key belongs to an active stored client holding the same secret.
// The secrets are compared in constant time, so that the time a refusal
// takes says nothing about how much of a guessed secret was right.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::service::verify_client_service {

static const char* const kInitDoc = R"(Initialize the service.

        Args:
            client_repository (BaseRepository): The client repository
        )";

static const char* const kVerifyApiKeyDoc = R"(Verify a client API key.

        Args:
            client_api_key (str): The client API key

        Raises:
            InvalidClientException: If the API key is malformed or not valid
        )";

static const char* const kIsApiKeyValidDoc = R"(Check whether a client API key is valid.

        Args:
            client_api_key (str): The client API key

        Returns:
            bool: True if the key belongs to an active client with the same secret

        Raises:
            InvalidClientException: If the API key is malformed
        )";

// def __init__(self, client_repository: BaseRepository)
static py::object VerifyClientService___init__(vrt::Args& a, py::handle self, py::handle client_repository) {
    vrt::setattr(self, VRT_ID(client_repository), client_repository);
    vrt::setattr(self, VRT_ID(client_helper), vrt::call(a.global(VRT_ID(ClientHelper)), {}));
    return py::none();
}

// text.encode("utf-8", "surrogatepass"): one byte string per text, so that
// equal bytes mean equal texts even for texts holding lone surrogates.
static py::object utf8(py::handle text) {
    return vrt::check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

// given == stored, in constant time for two texts.
static bool same_secret(vrt::Args& a, py::handle given, py::handle stored) {
    if (PyUnicode_CheckExact(given.ptr()) && PyUnicode_CheckExact(stored.ptr())) {
        py::object digest_equal = vrt::getattr(a.global(VRT_ID(hmac)), VRT_ID(compare_digest));
        return vrt::truthy(vrt::call(digest_equal, {utf8(given), utf8(stored)}));
    }
    // Not two plain texts: equality as the objects define it.
    return vrt::equals(given, stored);
}

// def is_api_key_valid(self, client_api_key: str) -> bool
static py::object VerifyClientService_is_api_key_valid(vrt::Args& a, py::handle self, py::handle client_api_key) {
    py::object client =
        vrt::call_method(vrt::getattr(self, VRT_ID(client_helper)), VRT_ID(to_client), {client_api_key});
    py::object stored = vrt::call_method(vrt::getattr(self, VRT_ID(client_repository)), VRT_ID(get_client_by_id),
                                         {vrt::getattr(client, VRT_ID(id))});
    if (!vrt::truthy(stored)) return py::bool_(false);
    if (!vrt::truthy(vrt::getattr(stored, VRT_ID(is_active)))) return py::bool_(false);
    return py::bool_(same_secret(a, vrt::getattr(client, VRT_ID(secret)), vrt::getattr(stored, VRT_ID(secret))));
}

// def verify_api_key(self, client_api_key: str) -> None
static py::object VerifyClientService_verify_api_key(vrt::Args& a, py::handle self, py::handle client_api_key) {
    py::object valid = vrt::call_method(self, VRT_ID(is_api_key_valid), {client_api_key});
    if (!vrt::truthy(valid)) a.raise(VRT_ID(InvalidClientException), "Invalid API Key.");
    return py::none();
}

void exec(vrt::Module& m) {
    m.doc("Module for Verify Client service.");
    m.import("hmac");
    m.from_import("vesk_core.authentication.client.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.client.helper.helper", {"ClientHelper"});
    m.from_import("vesk_core.exception", {"InvalidClientException"});

    py::object str = vrt::builtin("str");
    vrt::ClassBuilder c(m, "VerifyClientService", {}, "Service for verifying client API keys.");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("client_repository", m.get("BaseRepository"))},
                       .body = VerifyClientService___init__,
                       .doc = kInitDoc});
    c.def("verify_api_key", {.params = {vrt::arg("self"), vrt::arg("client_api_key", str)},
                             .returns = py::none(),
                             .body = VerifyClientService_verify_api_key,
                             .doc = kVerifyApiKeyDoc});
    c.def("is_api_key_valid", {.params = {vrt::arg("self"), vrt::arg("client_api_key", str)},
                               .returns = vrt::builtin("bool"),
                               .body = VerifyClientService_is_api_key_valid,
                               .doc = kIsApiKeyValidDoc});
    c.create();
}

}  // namespace vesk_core::authentication::client::service::verify_client_service
