// vesk_core.authentication.user.repository.sqlalchemy.repository: the user
// store over the table `users`. Every read is scoped by the user's client;
// every operation runs in the calling thread's session, held as a context
// and closed at its end.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::user::repository::sqlalchemy::repository {

namespace repo = vesk_core::authentication::repository_support;

// The UserModel of the first row of DBUser where `column` == value and
// client_id == client_id, or None.
static py::object read_user(vrt::Args& a, py::handle self, py::handle client_id, PyObject* column,
                            py::handle value) {
    // The whole read runs inside one session from in_session, and the UserModel is built before
    // that session closes.
    return repo::in_session(self, [&](py::handle session) -> py::object {
        py::object DBUser = a.global(VRT_ID(DBUser));
        py::object query = repo::query(session, DBUser);
        // Both conditions are applied together: the requested column must equal value and
        // client_id must equal the client. first() gives the first such row or None.
        py::object row = repo::first(repo::filter(query, {repo::column_equals(DBUser, column, value),
                                                          repo::column_equals(DBUser, VRT_ID(client_id), client_id)}));
        // A missing match returns None rather than raising, as the base interface documents.
        if (row.is_none()) return py::none();
        // The record is built from the row and includes the stored secret hash, which
        // AuthenticateUserService checks against.
        return repo::to_record(a.global(VRT_ID(UserModel)), row);
    });
}

// def get_user(self, client_id: UUID, user_id: UUID) -> UserModel | None
static py::object SqlAlchemyUserRepository_get_user(vrt::Args& a, py::handle self, py::handle client_id,
                                                    py::handle user_id) {
    // get_user matches on the primary key column id within the client.
    return read_user(a, self, client_id, VRT_ID(id), user_id);
}

// def get_user_by_identifier(self, client_id: UUID, identifier: str) -> UserModel | None
static py::object SqlAlchemyUserRepository_get_user_by_identifier(vrt::Args& a, py::handle self, py::handle client_id,
                                                                  py::handle identifier) {
    // This lookup is the one create_user_service uses to refuse a duplicate identifier within a
    // client.
    return read_user(a, self, client_id, VRT_ID(identifier), identifier);
}

// def create_user(self, user: UserModel) -> UserModel
static py::object SqlAlchemyUserRepository_create_user(vrt::Args& a, py::handle self, py::handle user) {
    return repo::in_session(self, [&](py::handle session) {
        // Only these six fields are copied from the UserModel into the row. A field added to the
        // model but not to this list would not be stored.
        py::object row = repo::row_from(a.global(VRT_ID(DBUser)), user,
                                        {VRT_ID(id), VRT_ID(identifier), VRT_ID(secret), VRT_ID(secret_preview),
                                         VRT_ID(is_active), VRT_ID(client_id)});
        // The insert and the record built from the row happen in the same session.
        repo::insert(session, row);
        return repo::to_record(a.global(VRT_ID(UserModel)), row);
    });
}

void exec(vrt::Module& m) {
    m.doc("SQLAlchemy user repository.");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.database", {"SQLAlchemySQLDataStore"});
    m.from_import("vesk_core.authentication.user.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.user.repository.models", {"UserModel"});
    m.from_import("vesk_core.authentication.user.repository.sqlalchemy.models", {"DBUser"});

    py::object UUID = m.get("UUID"), UserModel = m.get("UserModel");
    py::object optional_user = vrt::or_none(UserModel);
    vrt::ClassBuilder c(m, "SqlAlchemyUserRepository", {m.get("BaseRepository")}, "SQLAlchemy user repository.");
    // __init__ keeps the data store's session registry on self, and in_session draws each
    // operation's session from it.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("data_store", m.get("SQLAlchemySQLDataStore"))},
                       .body = repo::keep_session_registry,
                       .doc = repo::kInitDoc});
    c.def("get_user", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID)},
                       .returns = optional_user,
                       .body = SqlAlchemyUserRepository_get_user});
    c.def("get_user_by_identifier",
          {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("identifier", vrt::builtin("str"))},
           .returns = optional_user,
           .body = SqlAlchemyUserRepository_get_user_by_identifier});
    c.def("create_user", {.params = {vrt::arg("self"), vrt::arg("user", UserModel)},
                          .returns = UserModel,
                          .body = SqlAlchemyUserRepository_create_user});
    c.create();
}

}  // namespace vesk_core::authentication::user::repository::sqlalchemy::repository
