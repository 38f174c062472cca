// vesk_core.authentication.user.repository.base_repository: the abstract
// user store the user services are written against.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::repository::base_repository {

// The three docstrings are attached to the abstract methods below. Each documents that a lookup
// returns None, rather than raising, when nothing matches.
static const char* const kGetUserDoc = R"(Get a user of a client by its ID.

        Returns:
            UserModel | None: The user, or None if the client has no user with this ID.
        )";

static const char* const kGetByIdentifierDoc = R"(Get a user of a client by its identifier.

        Returns:
            UserModel | None: The user, or None if the client has no user with this identifier.
        )";

static const char* const kCreateUserDoc = R"(Create a user.

        Returns:
            UserModel: The created user.
        )";

void exec(vrt::Module& m) {
    m.doc("Base user repository.");
    // The class derives from ABC and every method carries the ABSTRACT flag with a bare pass body,
    // so an implementation such as SqlAlchemyUserRepository must supply each one.
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.user.repository.models", {"UserModel"});

    py::object UUID = m.get("UUID"), UserModel = m.get("UserModel");
    // Both getters share the UserModel | None return annotation. Callers in the services test the
    // result's truthiness.
    py::object optional_user = vrt::or_none(UserModel);
    vrt::ClassBuilder c(m, "BaseRepository", {m.get("ABC")}, "Base user repository interface.");
    // The lookup is scoped by client_id as well, so a user id that belongs to another client is
    // treated as absent.
    c.def("get_user", {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("user_id", UUID)},
                       .returns = optional_user,
                       .body = vrt::pass,
                       .doc = kGetUserDoc,
                       .flags = vrt::ABSTRACT});
    c.def("get_user_by_identifier",
          {.params = {vrt::arg("self"), vrt::arg("client_id", UUID), vrt::arg("identifier", vrt::builtin("str"))},
           .returns = optional_user,
           .body = vrt::pass,
           .doc = kGetByIdentifierDoc,
           .flags = vrt::ABSTRACT});
    // create_user returns the stored record, and the service modifies that returned object before
    // handing it on.
    c.def("create_user", {.params = {vrt::arg("self"), vrt::arg("user", UserModel)},
                          .returns = UserModel,
                          .body = vrt::pass,
                          .doc = kCreateUserDoc,
                          .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::user::repository::base_repository
