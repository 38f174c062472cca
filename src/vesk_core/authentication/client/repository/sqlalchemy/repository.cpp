// vesk_core.authentication.client.repository.sqlalchemy.repository: the
// client store over the table `clients`. Every operation runs in the calling
// thread's session, held as a context and closed at its end.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::client::repository::sqlalchemy::repository {

namespace repo = vesk_core::authentication::repository_support;

static const char* const kCreateClientDoc = R"(Create a client.

        Args:
            client (ClientBasic): The client to create.

        Returns:
            ClientModel: The created client.

        Raises:
            ValidationError: If the data model has changed.
        )";

static const char* const kGetClientDoc = R"(Get an active client by its ID.

        Args:
            client_id (UUID): The client ID.

        Returns:
            ClientModel | None: The client, or None if there is no active client with this ID
            or the read failed.
        )";

// def create_client(self, client: ClientBasic) -> ClientModel
static py::object SqlAlchemyClientRepository_create_client(vrt::Args& a, py::handle self, py::handle client) {
    // The insert and the conversion to ClientModel run inside one in_session call, so the record
    // is read from the row while that session is still held.
    return repo::in_session(self, [&](py::handle session) {
        py::object DBClient = a.global(VRT_ID(DBClient));
        py::object id = vrt::getattr(client, VRT_ID(id));
        py::object name = vrt::getattr(client, VRT_ID(name));
        py::object secret = vrt::getattr(client, VRT_ID(secret));
        // Every new row starts active, whatever the input says. created_at is left to the column
        // default, which is datetime.now called at insert time.
        py::object row = repo::new_row(DBClient, {VRT_ID(id), VRT_ID(name), VRT_ID(secret), VRT_ID(is_active)},
                                       {id, name, secret, Py_True});
        repo::insert(session, row);
        // The returned ClientModel is built from the inserted row, not from the ClientBasic that
        // was passed in.
        return repo::to_record(a.global(VRT_ID(ClientModel)), row);
    });
}

// logging.error("An error occurred: " + str(error))
static void log_error(vrt::Args& a, py::handle error) {
    // The message is "An error occurred: " + str(error). If str() itself fails, that error is
    // raised from here.
    py::object text = vrt::check(PyObject_Str(error.ptr()));
    py::object message = vrt::check(PyUnicode_Concat(VRT_STR("An error occurred: "), text.ptr()));
    vrt::log(a, VRT_ID(error), message);
}

// def get_client_by_id(self, client_id: UUID) -> ClientModel | None
static py::object SqlAlchemyClientRepository_get_client_by_id(vrt::Args& a, py::handle self, py::handle client_id) {
    return repo::in_session(self, [&](py::handle session) -> py::object {
        try {
            py::object DBClient = a.global(VRT_ID(DBClient));
            py::object query = repo::query(session, DBClient);
            // The filter pairs id equality with the is_active column itself, so an inactive client
            // reads as None, the same as an unknown id. first() gives the first matching row or
            // None.
            py::object row = repo::first(repo::filter(query, {repo::column_equals(DBClient, VRT_ID(id), client_id),
                                                              vrt::getattr(DBClient, VRT_ID(is_active))}));
            // An empty result returns None without building a record.
            if (row.is_none()) return py::none();
            return repo::to_record(a.global(VRT_ID(ClientModel)), row);
        } catch (...) {
            // except Exception as e: logging.error(...); return None
            vrt::Error e = vrt::caught(PyExc_Exception);
            // The logging runs with e as the exception being handled, so anything raised while
            // logging is chained to it.
            vrt::while_handling(e.value(), [&] { log_error(a, e.value()); });
            // Any exception is logged and turned into None, including one from to_record. Callers
            // cannot tell a failed read from a missing or inactive client.
            return py::none();
        }
    });
}

void exec(vrt::Module& m) {
    m.doc("SQLAlchemy client repository.");
    m.import("logging");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.client.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientBasic", "ClientModel"});
    m.from_import("vesk_core.authentication.client.repository.sqlalchemy.models", {"DBClient"});
    m.from_import("vesk_core.authentication.database", {"SQLAlchemySQLDataStore"});

    py::object ClientModel = m.get("ClientModel");
    vrt::ClassBuilder c(m, "SqlAlchemyClientRepository", {m.get("BaseRepository")}, "SQLAlchemy client repository.");
    // __init__ uses the shared keep_session_registry body. Both methods depend on it, because
    // in_session reaches the session through self.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("data_store", m.get("SQLAlchemySQLDataStore"))},
                       .body = repo::keep_session_registry,
                       .doc = repo::kInitDoc});
    // Both methods override BaseRepository's abstract ones with the same parameters and return
    // types.
    c.def("create_client", {.params = {vrt::arg("self"), vrt::arg("client", m.get("ClientBasic"))},
                            .returns = ClientModel,
                            .body = SqlAlchemyClientRepository_create_client,
                            .doc = kCreateClientDoc});
    c.def("get_client_by_id", {.params = {vrt::arg("self"), vrt::arg("client_id", m.get("UUID"))},
                               .returns = vrt::or_none(ClientModel),
                               .body = SqlAlchemyClientRepository_get_client_by_id,
                               .doc = kGetClientDoc});
    c.create();
}

}  // namespace vesk_core::authentication::client::repository::sqlalchemy::repository
