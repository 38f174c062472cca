// vesk_core.authentication.client.repository.base_repository: the abstract
// client store the client services are written against.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::repository::base_repository {

// The ABSTRACT flag, with abstractmethod imported from abc, marks both methods as ones each
// concrete store must override; their bodies are empty, so BaseRepository holds no behaviour and
// only fixes the shapes of the two calls.
void exec(vrt::Module& m) {
    m.doc("Base client repository.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientBasic", "ClientModel"});

    py::object ClientModel = m.get("ClientModel");
    vrt::ClassBuilder c(m, "BaseRepository", {m.get("ABC")}, "Base repository interface.");
    // A store is given only a ClientBasic (id, name, secret) and must hand back the full
    // ClientModel, so filling in is_active and created_at is the store's job.
    c.def("create_client", {.params = {vrt::arg("self"), vrt::arg("client", m.get("ClientBasic"))},
                            .returns = ClientModel,
                            .body = vrt::pass,
                            .doc = "Create client.",
                            .flags = vrt::ABSTRACT});
    // None means no client; the services treat any falsy result here as an unknown client.
    c.def("get_client_by_id", {.params = {vrt::arg("self"), vrt::arg("client_id", m.get("UUID"))},
                               .returns = vrt::or_none(ClientModel),
                               .body = vrt::pass,
                               .doc = "Get client by id.",
                               .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::client::repository::base_repository
