// vesk_core.authentication.plugin.repository.base_repository: the abstract
// store of third-party integrations, each named by client, user and
// connector.
#include "runtime/runtime.h"
#include "vesk_core/authentication/plugin/signatures.h"

namespace vesk_core::authentication::plugin::repository::base_repository {

// Docstrings of the five abstract methods; each one is passed to the matching def below as its
// .doc.
static const char* const kHasDoc = R"(Check whether the user has an integration for the connector within the client.

        Returns:
            bool: True if the user has an integration for the connector, False otherwise.
        )";

static const char* const kGetDoc = R"(Get the integration of the user for the connector within the client.

        Returns:
            ThirdPartyIntegrationAuth | None: The integration, or None if there is none.
        )";

static const char* const kGetAllDoc = R"(Get all integrations of the user within the client.

        Returns:
            list[ThirdPartyIntegrationAuth]: The integrations, empty if there are none.
        )";

static const char* const kCreateDoc = R"(Create an integration.

        Returns:
            ThirdPartyIntegrationAuth: The created integration, with its new ID.
        )";

// This contract lets callers delete without checking first. The SQL implementation's bulk query
// delete matches zero rows without raising when the key is absent.
static const char* const kDeleteDoc = R"(Delete the integration of the user for the connector within the client.

        Deleting an integration that does not exist is not an error.
        )";

// The imports come first because every later step reads ABC, UUID and ThirdPartyIntegrationAuth
// back from the module's globals through m.get.
void exec(vrt::Module& m) {
    m.doc("Third-party integration repository interface.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.plugin.repository.models", {"ThirdPartyIntegrationAuth"});

    py::object Integration = m.get("ThirdPartyIntegrationAuth");
    // The class derives from ABC and every def carries vrt::ABSTRACT, so it works as an interface:
    // its method bodies are pass, and a subclass such as the SQL repository supplies the
    // behaviour.
    vrt::ClassBuilder c(m, "BaseRepository", {m.get("ABC")}, "Third-party integration repository interface.");
    // integration_key yields (self, client_id: UUID, user_id: UUID, connector: str). The SQL
    // repository and the service declare the same list, so all three signatures stay aligned.
    c.def("has_integration", {.params = integration_key(m),
                              .returns = vrt::builtin("bool"),
                              .body = vrt::pass,
                              .doc = kHasDoc,
                              .flags = vrt::ABSTRACT});
    c.def("get_integration", {.params = integration_key(m),
                              .returns = vrt::or_none(Integration),
                              .body = vrt::pass,
                              .doc = kGetDoc,
                              .flags = vrt::ABSTRACT});
    // With false the connector is dropped, so the key (client_id, user_id) selects every
    // integration of that user in that client.
    c.def("get_integrations", {.params = integration_key(m, false),
                               .returns = vrt::getitem(vrt::builtin("list"), Integration),
                               .body = vrt::pass,
                               .doc = kGetAllDoc,
                               .flags = vrt::ABSTRACT});
    // Takes a whole record rather than a key. Its id may be None, and the returned record carries
    // the id the store assigned.
    c.def("create_integration", {.params = {vrt::arg("self"), vrt::arg("integration", Integration)},
                                 .returns = Integration,
                                 .body = vrt::pass,
                                 .doc = kCreateDoc,
                                 .flags = vrt::ABSTRACT});
    c.def("delete_integration", {.params = integration_key(m),
                                 .returns = py::none(),
                                 .body = vrt::pass,
                                 .doc = kDeleteDoc,
                                 .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::plugin::repository::base_repository
