// vesk_core.authentication.plugin.repository.sqlalchemy.repository: the
// store of third-party integrations over the table
// `third_party_integration_auths`. Every operation runs in the calling
// thread's session, held as a context and closed at its end.
#include "vesk_core/authentication/plugin/signatures.h"
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::plugin::repository::sqlalchemy::repository {

namespace repo = vesk_core::authentication::repository_support;

// session.query(DBThirdPartyIntegrationAuth).filter(client_id ==, user_id ==, connector ==)
static py::object of_key(vrt::Args& a, py::handle session, py::handle client_id, py::handle user_id,
                         py::handle connector) {
    // Shared by has, get and delete. Each == on a mapped column builds an SQL condition rather
    // than a Python bool, and filter joins the three with AND, so the unique constraint leaves at
    // most one matching row.
    py::object mapped = a.global(VRT_ID(DBThirdPartyIntegrationAuth));
    py::object query = repo::query(session, mapped);
    return repo::filter(query, {repo::column_equals(mapped, VRT_ID(client_id), client_id),
                                repo::column_equals(mapped, VRT_ID(user_id), user_id),
                                repo::column_equals(mapped, VRT_ID(connector), connector)});
}

// def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool
static py::object SqlAlchemyThirdPartyIntegrationRepository_has_integration(vrt::Args& a, py::handle self,
                                                                            py::handle client_id, py::handle user_id,
                                                                            py::handle connector) {
    return repo::in_session(self, [&](py::handle session) -> py::object {
        py::object query = of_key(a, session, client_id, user_id, connector);
        // first() yields None when no row matches. For example, an unknown connector gives False,
        // and no more than one row is loaded.
        return py::bool_(!repo::first(query).is_none());
    });
}

// def get_integration(self, client_id: UUID, user_id: UUID, connector: str) -> ThirdPartyIntegrationAuth | None
static py::object SqlAlchemyThirdPartyIntegrationRepository_get_integration(vrt::Args& a, py::handle self,
                                                                            py::handle client_id, py::handle user_id,
                                                                            py::handle connector) {
    return repo::in_session(self, [&](py::handle session) -> py::object {
        py::object query = of_key(a, session, client_id, user_id, connector);
        // A miss returns None. A hit is converted to ThirdPartyIntegrationAuth inside the with
        // block, while the session that loaded the row is still open.
        py::object row = repo::first(query);
        if (row.is_none()) return py::none();
        return repo::to_record(a.global(VRT_ID(ThirdPartyIntegrationAuth)), row);
    });
}

// def get_integrations(self, client_id: UUID, user_id: UUID) -> list[ThirdPartyIntegrationAuth]
static py::object SqlAlchemyThirdPartyIntegrationRepository_get_integrations(vrt::Args& a, py::handle self,
                                                                             py::handle client_id,
                                                                             py::handle user_id) {
    return repo::in_session(self, [&](py::handle session) -> py::object {
        py::object mapped = a.global(VRT_ID(DBThirdPartyIntegrationAuth));
        py::object all = repo::query(session, mapped);
        // Only client and user are compared, so every connector of that user comes back; no match
        // gives an empty list.
        py::object query = repo::filter(all, {repo::column_equals(mapped, VRT_ID(client_id), client_id),
                                              repo::column_equals(mapped, VRT_ID(user_id), user_id)});
        py::list records;
        // Iterating the query runs the SQL. Each row becomes a record before the session closes.
        vrt::for_each(query, [&](py::object row) {
            records.append(repo::to_record(a.global(VRT_ID(ThirdPartyIntegrationAuth)), row));
        });
        return records;
    });
}

// def create_integration(self, integration: ThirdPartyIntegrationAuth) -> ThirdPartyIntegrationAuth
static py::object SqlAlchemyThirdPartyIntegrationRepository_create_integration(vrt::Args& a, py::handle self,
                                                                               py::handle integration) {
    return repo::in_session(self, [&](py::handle session) {
        py::object mapped = a.global(VRT_ID(DBThirdPartyIntegrationAuth));
        // Six fields are copied from the incoming record but its id is not, so the column default
        // assigns a fresh uuid4 whatever id the caller set.
        py::object client_id = vrt::getattr(integration, VRT_ID(client_id));
        py::object user_id = vrt::getattr(integration, VRT_ID(user_id));
        py::object connector = vrt::getattr(integration, VRT_ID(connector));
        py::object user_identifier = vrt::getattr(integration, VRT_ID(user_identifier));
        py::object auth_string = vrt::getattr(integration, VRT_ID(auth_string));
        py::object auth_scopes = vrt::getattr(integration, VRT_ID(auth_scopes));
        // Names and values pair by position, so the two lists must stay in the same order; new_row
        // handles at most eight of them.
        py::object row = repo::new_row(mapped,
                                       {VRT_ID(client_id), VRT_ID(user_id), VRT_ID(connector), VRT_ID(user_identifier),
                                        VRT_ID(auth_string), VRT_ID(auth_scopes)},
                                       {client_id, user_id, connector, user_identifier, auth_string, auth_scopes});
        // insert commits and then refreshes, so the row carries its generated id. A duplicate
        // (client_id, user_id, connector) fails at the commit.
        repo::insert(session, row);
        // The returned record is built from the refreshed row, so it includes the assigned id.
        return repo::to_record(a.global(VRT_ID(ThirdPartyIntegrationAuth)), row);
    });
}

// def delete_integration(self, client_id: UUID, user_id: UUID, connector: str) -> None
static py::object SqlAlchemyThirdPartyIntegrationRepository_delete_integration(vrt::Args& a, py::handle self,
                                                                               py::handle client_id,
                                                                               py::handle user_id,
                                                                               py::handle connector) {
    return repo::in_session(self, [&](py::handle session) {
        // This is a bulk delete on the filtered query; with no matching row it removes nothing and
        // raises nothing. The commit that follows is what makes the delete persist beyond this
        // session.
        vrt::call_method(of_key(a, session, client_id, user_id, connector), VRT_ID(delete));
        vrt::call_method(session, VRT_ID(commit));
        return py::none();
    });
}

// The method bodies look up DBThirdPartyIntegrationAuth and ThirdPartyIntegrationAuth among these
// globals when they are called, not when the class is built.
void exec(vrt::Module& m) {
    m.doc("SQLAlchemy third-party integration repository.");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.database", {"SQLAlchemySQLDataStore"});
    m.from_import("vesk_core.authentication.plugin.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.plugin.repository.models", {"ThirdPartyIntegrationAuth"});
    m.from_import("vesk_core.authentication.plugin.repository.sqlalchemy.models", {"DBThirdPartyIntegrationAuth"});

    py::object Integration = m.get("ThirdPartyIntegrationAuth");
    vrt::ClassBuilder c(m, "SqlAlchemyThirdPartyIntegrationRepository", {m.get("BaseRepository")},
                        "SQLAlchemy third-party integration repository.");
    // The constructor keeps data_store.db as self.db. in_session calls self.db() afresh for each
    // operation, and the session is closed when the operation ends.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("data_store", m.get("SQLAlchemySQLDataStore"))},
                       .body = repo::keep_session_registry,
                       .doc = repo::kInitDoc});
    // Each def overrides the abstract method of the same name with the same parameters from
    // integration_key. The service depends on this, because it forwards arguments by position.
    c.def("has_integration", {.params = integration_key(m),
                              .returns = vrt::builtin("bool"),
                              .body = SqlAlchemyThirdPartyIntegrationRepository_has_integration});
    c.def("get_integration", {.params = integration_key(m),
                              .returns = vrt::or_none(Integration),
                              .body = SqlAlchemyThirdPartyIntegrationRepository_get_integration});
    c.def("get_integrations", {.params = integration_key(m, false),
                               .returns = vrt::getitem(vrt::builtin("list"), Integration),
                               .body = SqlAlchemyThirdPartyIntegrationRepository_get_integrations});
    c.def("create_integration", {.params = {vrt::arg("self"), vrt::arg("integration", Integration)},
                                 .returns = Integration,
                                 .body = SqlAlchemyThirdPartyIntegrationRepository_create_integration});
    c.def("delete_integration", {.params = integration_key(m),
                                 .returns = py::none(),
                                 .body = SqlAlchemyThirdPartyIntegrationRepository_delete_integration});
    c.create();
}

}  // namespace vesk_core::authentication::plugin::repository::sqlalchemy::repository
