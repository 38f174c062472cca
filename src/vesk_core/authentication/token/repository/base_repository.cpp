// vesk_core.authentication.token.repository.base_repository: the abstract
// store of issued tokens the token services are written against.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::token::repository::base_repository {

namespace repo = vesk_core::authentication::repository_support;

static const char* const kGetTokenDoc =
    "Get a stored token.\n"
    "\n"
    "        Args:\n"
    "            client_id (UUID): The client ID.\n"
    "            user_id (UUID): The user ID.\n"
    "            token_id (UUID): The token ID (jti).\n"
    "\n"
    "        Returns:\n"
    "            Token | None: The stored token, or None if there is none.\n"
    "        ";

static const char* const kCreateTokenDoc =
    "Store a token.\n"
    "\n"
    "        Args:\n"
    "            token (Token): The token to store.\n"
    "        ";

static const char* const kRevokeTokenDoc =
    "Revoke a stored token.\n"
    "\n"
    "        Args:\n"
    "            client_id (UUID): The client ID.\n"
    "            user_id (UUID): The user ID.\n"
    "            token_id (UUID): The token ID (jti).\n"
    "\n"
    "        Returns:\n"
    "            bool: True if token was found and revoked, False otherwise.\n"
    "        ";

void exec(vrt::Module& m) {
    m.doc("Base token repository.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.token.repository.models", {"Token"});

    py::object UUID = m.get("UUID"), Token = m.get("Token");
    vrt::ClassBuilder c(m, "BaseRepository", {m.get("ABC")}, "Base repository interface.");
    c.def("get_token", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID),
                                   vrt::arg("token_id", UUID)},
                        .returns = repo::or_none(Token),
                        .body = vrt::pass,
                        .doc = kGetTokenDoc,
                        .flags = vrt::ABSTRACT});
    c.def("create_token", {.params = {vrt::arg("self"), vrt::arg("token", Token)},
                           .returns = py::none(),
                           .body = vrt::pass,
                           .doc = kCreateTokenDoc,
                           .flags = vrt::ABSTRACT});
    c.def("revoke_token", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID),
                                      vrt::arg("token_id", UUID)},
                           .returns = vrt::builtin("bool"),
                           .body = vrt::pass,
                           .doc = kRevokeTokenDoc,
                           .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::token::repository::base_repository
