// vesk_core.authentication.security.argon2: Argon2id password hashing
// through argon2-cffi. Every call builds its own hasher at the library's
// default costs; nothing is shared between calls and no lock is held.
#include "runtime/runtime.h"

namespace vesk_core::authentication::security::argon2 {

// PasswordHasher(type=Type.ID)
static py::object new_hasher(vrt::Args& a) {
    py::object type_id = vrt::getattr(a.global(VRT_ID(Type)), VRT_ID(ID));
    return vrt::call_kw(a.global(VRT_ID(PasswordHasher)), {}, {{"type", type_id}});
}

static const char* const kHashDoc =
    "Hash a password.\n"
    "\n"
    "        Args:\n"
    "            password (str): The password to hash.\n"
    "\n"
    "        Returns:\n"
    "            str: The hashed password.\n"
    "        ";

static const char* const kVerifyDoc =
    "Verify a password against a hashed password.\n"
    "\n"
    "        Args:\n"
    "            password (str): The password to verify.\n"
    "            hashed_password (str): The hashed password to verify against.\n"
    "\n"
    "        Returns:\n"
    "            bool: True if the password is correct, False otherwise.\n"
    "        ";

// def hash(self, password: str) -> str
static py::object Argon2PasswordHashService_hash(vrt::Args& a) {
    py::object hasher = new_hasher(a);
    return vrt::call_method(hasher, VRT_ID(hash), {a[1]});
}

// def verify(self, password: str, hashed_password: str) -> bool
// A mismatch, an unusable hash or any other Exception gives False.
static py::object Argon2PasswordHashService_verify(vrt::Args& a) {
    try {
        py::object hasher = new_hasher(a);
        // The library takes the stored hash first.
        return vrt::call_method(hasher, VRT_ID(verify), {a[2], a[1]});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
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
