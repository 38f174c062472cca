// vesk_core.authentication.token.repository.sqlalchemy.repository: the store
// of issued tokens over the table `tokens`. Every operation runs in the
// calling thread's session, held as a context and closed at its end.
#include "vesk_core/authentication/repository_support.h"
#include "vesk_core/authentication/token/repository/docstrings.h"

namespace vesk_core::authentication::token::repository::sqlalchemy::repository {

namespace repo = vesk_core::authentication::repository_support;
using vesk_core::authentication::token::repository::docstrings::kRevokeTokenDoc;

// Unlike the interface's wording, this docstring says revoked tokens are returned too, so callers
// must check is_revoked themselves.
static const char* const kGetTokenDoc = R"(Get a stored token, revoked or not.

        Args:
            client_id (UUID): The client ID.
            user_id (UUID): The user ID.
            token_id (UUID): The token ID (jti).

        Returns:
            Token | None: The stored token, or None if there is none.
        )";

// Only id, client_id and user_id are taken from the record; is_revoked is always written as False.
static const char* const kCreateTokenDoc = R"(Store a token, not revoked.

        Args:
            token (Token): The token to store.
        )";

// def get_token(self, client_id: UUID, user_id: UUID, token_id: UUID) -> Token | None
static py::object SqlAlchemyTokenRepository_get_token(vrt::Args& a, py::handle self, py::handle client_id,
                                                      py::handle user_id, py::handle token_id) {
    // in_session supplies the calling thread's session and closes it when the lambda returns or
    // throws.
    return repo::in_session(self, [&](py::handle session) -> py::object {
        // DBToken and Token are looked up among the module globals at call time.
        py::object DBToken = a.global(VRT_ID(DBToken));
        py::object query = repo::query(session, DBToken);
        // All three columns must match. A known token id paired with the wrong client or user
        // therefore yields None rather than another owner's token.
        py::object row = repo::first(repo::filter(query, {repo::column_equals(DBToken, VRT_ID(client_id), client_id),
                                                          repo::column_equals(DBToken, VRT_ID(user_id), user_id),
                                                          repo::column_equals(DBToken, VRT_ID(id), token_id)}));
        // When no row matches, the result is None, not an exception.
        if (row.is_none()) return py::none();
        // The caller receives a pydantic Token built from the row, never the mapped row itself.
        return repo::to_record(a.global(VRT_ID(Token)), row);
    });
}

// def create_token(self, token: Token) -> None
static py::object SqlAlchemyTokenRepository_create_token(vrt::Args& a, py::handle self, py::handle token) {
    return repo::in_session(self, [&](py::handle session) {
        py::object DBToken = a.global(VRT_ID(DBToken));
        py::object id = vrt::getattr(token, VRT_ID(id));
        py::object client_id = vrt::getattr(token, VRT_ID(client_id));
        py::object user_id = vrt::getattr(token, VRT_ID(user_id));
        // The column names and the values are paired by position, so the two lists must stay in
        // the same order.
        py::object row = repo::new_row(DBToken,
                                       {VRT_ID(id), VRT_ID(client_id), VRT_ID(user_id), VRT_ID(is_revoked)},
                                       {id, client_id, user_id, Py_False});
        repo::insert(session, row);
        return py::none();
    });
}

// def revoke_token(self, client_id: UUID, user_id: UUID, token_id: UUID) -> bool
static py::object SqlAlchemyTokenRepository_revoke_token(vrt::Args& a, py::handle self, py::handle client_id,
                                                         py::handle user_id, py::handle token_id) {
    return repo::in_session(self, [&](py::handle session) -> py::object {
        py::object DBToken = a.global(VRT_ID(DBToken));
        py::object query = repo::query(session, DBToken);
        // This is the same three-way match as get_token, with the conditions in a different order;
        // the order does not change which row is found.
        py::object row = repo::first(repo::filter(query, {repo::column_equals(DBToken, VRT_ID(client_id), client_id),
                                                          repo::column_equals(DBToken, VRT_ID(id), token_id),
                                                          repo::column_equals(DBToken, VRT_ID(user_id), user_id)}));
        // When nothing matches, the method returns False and writes nothing.
        if (row.is_none()) return py::bool_(false);
        // Setting the attribute on the loaded row marks it changed, and the commit writes it.
        // Revoking an already revoked token commits again and still returns True, so revoking a
        // token twice gives True both times.
        vrt::setattr(row, VRT_ID(is_revoked), Py_True);
        vrt::call_method(session, VRT_ID(commit));
        return py::bool_(true);
    });
}

void exec(vrt::Module& m) {
    m.doc("SQLAlchemy token repository.");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.database", {"SQLAlchemySQLDataStore"});
    m.from_import("vesk_core.authentication.token.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.token.repository.models", {"Token"});
    m.from_import("vesk_core.authentication.token.repository.sqlalchemy.models", {"DBToken"});

    py::object UUID = m.get("UUID"), Token = m.get("Token");
    // ids builds a fresh parameter list on each call, so get_token and revoke_token get identical
    // signatures without sharing one vector.
    auto ids = [&]() {
        return std::vector<vrt::Param>{vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID),
                                       vrt::arg("token_id", UUID)};
    };
    vrt::ClassBuilder c(m, "SqlAlchemyTokenRepository", {m.get("BaseRepository")}, "SQLAlchemy token repository.");
    // The __init__ body and its docstring come from repository_support; in_session later reads
    // from self what that body keeps.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("data_store", m.get("SQLAlchemySQLDataStore"))},
                       .body = repo::keep_session_registry,
                       .doc = repo::kInitDoc});
    c.def("get_token", {.params = ids(),
                        .returns = vrt::or_none(Token),
                        .body = SqlAlchemyTokenRepository_get_token,
                        .doc = kGetTokenDoc});
    c.def("create_token", {.params = {vrt::arg("self"), vrt::arg("token", Token)},
                           .returns = py::none(),
                           .body = SqlAlchemyTokenRepository_create_token,
                           .doc = kCreateTokenDoc});
    // revoke_token uses the interface's docstring word for word.
    c.def("revoke_token", {.params = ids(),
                           .returns = vrt::builtin("bool"),
                           .body = SqlAlchemyTokenRepository_revoke_token,
                           .doc = kRevokeTokenDoc});
    c.create();
}

}  // namespace vesk_core::authentication::token::repository::sqlalchemy::repository
