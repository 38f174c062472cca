// vesk_core.authentication.security.hash: the password-hashing interface.
#include "runtime/runtime.h"
#include "vesk_core/authentication/security/docstrings.h"

namespace vesk_core::authentication::security::hash {

void exec(vrt::Module& m) {
    m.from_import("abc", {"ABC", "abstractmethod"});

    py::object str = vrt::builtin("str");
    py::object boolean = vrt::builtin("bool");

    // With ABC as the base and both methods flagged abstract, only a subclass that overrides hash
    // and verify, such as Argon2PasswordHashService, can be instantiated.
    vrt::ClassBuilder c(m, "PasswordHashService", {m.get("ABC")}, "Password hash service interface.");
    // The body does nothing, and the docstring is the same text the Argon2id implementation uses.
    c.def("hash", {.params = {vrt::arg("self"), vrt::arg("password", str)},
                   .returns = str,
                   .body = vrt::pass,
                   .doc = kHashDoc,
                   .flags = vrt::ABSTRACT});
    // The parameter order is password, then stored hash; the Argon2id implementation swaps them
    // when it calls the library.
    c.def("verify", {.params = {vrt::arg("self"), vrt::arg("password", str), vrt::arg("hashed_password", str)},
                     .returns = boolean,
                     .body = vrt::pass,
                     .doc = kVerifyDoc,
                     .flags = vrt::ABSTRACT});
    c.create();
}

}  // namespace vesk_core::authentication::security::hash
