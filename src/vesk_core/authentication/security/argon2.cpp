// vesk_core.authentication.security.argon2: Argon2id password hashing
// through argon2-cffi. Every call builds its own hasher at the library's
// default costs; nothing is shared between calls and no lock is held.
#include "runtime/runtime.h"
#include "vesk_core/authentication/security/docstrings.h"

namespace vesk_core::authentication::security::argon2 {

// PasswordHasher(type=Type.ID)
static py::object new_hasher(vrt::Args& a) {
    py::object type_id = vrt::getattr(a.global(VRT_ID(Type)), VRT_ID(ID));
    return vrt::call_kw(a.global(VRT_ID(PasswordHasher)), {}, {{"type", type_id}});
}

// def hash(self, password: str) -> str
static py::object Argon2PasswordHashService_hash(vrt::Args& a, py::handle self, py::handle password) {
    py::object hasher = new_hasher(a);
    return vrt::call_method(hasher, VRT_ID(hash), {password});
}

// A mismatch, an unusable hash or any other Exception gives False.
// def verify(self, password: str, hashed_password: str) -> bool
static py::object Argon2PasswordHashService_verify(vrt::Args& a, py::handle self, py::handle password,
                                                   py::handle hashed_password) {
    try {
        py::object hasher = new_hasher(a);
        // The library takes the stored hash first.
        return vrt::call_method(hasher, VRT_ID(verify), {hashed_password, password});
    } catch (...) {
        vrt::caught(PyExc_Exception);
        return py::bool_(false);
    }
}

void exec(vrt::Module& m) {
    m.from_import("argon2", {"PasswordHasher", "Type"});
    m.from_import("vesk_core.authentication.security.hash", {"PasswordHashService"});

    py::object str = vrt::builtin("str");
    py::object boolean = vrt::builtin("bool");

    vrt::ClassBuilder c(m, "Argon2PasswordHashService", {m.get("PasswordHashService")},
                        "Argon2id password hash service.");
    c.def("hash", {.params = {vrt::arg("self"), vrt::arg("password", str)},
                   .returns = str,
                   .body = Argon2PasswordHashService_hash,
                   .doc = kHashDoc});
    c.def("verify", {.params = {vrt::arg("self"), vrt::arg("password", str), vrt::arg("hashed_password", str)},
                     .returns = boolean,
                     .body = Argon2PasswordHashService_verify,
                     .doc = kVerifyDoc});
    c.create();
}

}  // namespace vesk_core::authentication::security::argon2
