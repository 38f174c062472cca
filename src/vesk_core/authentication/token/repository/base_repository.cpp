// vesk_core.authentication.token.repository.base_repository: the abstract
// store of issued tokens the token services are written against.
#include "runtime/runtime.h"
#include "vesk_core/authentication/token/repository/docstrings.h"

namespace vesk_core::authentication::token::repository::base_repository {

using docstrings::kRevokeTokenDoc;

// The SQL implementation keeps its own wording of this docstring and adds that revoked tokens are
// returned too.
static const char* const kGetTokenDoc = R"(Get a stored token.

        Args:
            client_id (UUID): The client ID.
            user_id (UUID): The user ID.
            token_id (UUID): The token ID (jti).

        Returns:
            Token | None: The stored token, or None if there is none.
        )";

// The SQL implementation stores every token as not revoked, whatever its is_revoked field holds.
static const char* const kCreateTokenDoc = R"(Store a token.

        Args:
            token (Token): The token to store.
        )";

void exec(vrt::Module& m) {
    m.doc("Base token repository.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", {"UUID"});
    // The methods are annotated with the pydantic Token record, not the mapped DBToken row, so
    // callers never see database rows.
    m.from_import("vesk_core.authentication.token.repository.models", {"Token"});

    // UUID and Token are fetched once and reused as annotations in all three signatures.
    py::object UUID = m.get("UUID"), Token = m.get("Token");
    vrt::ClassBuilder c(m, "BaseRepository", {m.get("ABC")}, "Base repository interface.");
    // The three ids together identify one token; the SQL implementation requires all three to
    // match, so a correct token id paired with another user's id finds nothing.
    c.def("get_token", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID),
                                   vrt::arg("token_id", UUID)},
                        .returns = vrt::or_none(Token),
                        .body = vrt::pass,
                        .doc = kGetTokenDoc,
                        .flags = vrt::ABSTRACT});
    c.def("create_token", {.params = {vrt::arg("self"), vrt::arg("token", Token)},
                           .returns = py::none(),
                           .body = vrt::pass,
                           .doc = kCreateTokenDoc,
                           .flags = vrt::ABSTRACT});
    // A token that is not found gives False rather than an exception, as the shared docstring
    // states.
    c.def("revoke_token", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID),
                                      vrt::arg("token_id", UUID)},
                           .returns = vrt::builtin("bool"),
                           .body = vrt::pass,
                           .doc = kRevokeTokenDoc,
                           .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::token::repository::base_repository
