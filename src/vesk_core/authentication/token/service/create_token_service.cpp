// vesk_core.authentication.token.service.create_token_service: issuing access
// tokens. A token is a JWT naming the user, the user's client, the user's
// identifier and a fresh token id ("jti"), signed with the configured key and
// algorithm; its record is stored under that id so that it can be found and
// revoked later.
//
// "exp" is the true POSIX expiry: the instant of issue plus the lifetime,
// whatever the host's local zone. The expiry handed back in the result stays
// the host's local wall-clock time without a zone.
#include "runtime/runtime.h"

#include <cmath>

namespace vesk_core::authentication::token::service::create_token_service {

// def create_token(self, user: User) -> TokenComplete
static py::object CreateTokenService_create_token(vrt::Args& a, py::handle self, py::handle user) {
    py::object settings = vrt::call(a.global(VRT_ID(AuthenticationDbSettings)), {});
    py::object minutes = vrt::getattr(settings, VRT_ID(auth_access_token_expire_minutes));
    py::object lifetime = vrt::call_kw(a.global(VRT_ID(timedelta)), {}, {{"minutes", minutes}});
    py::object token_id = vrt::call(a.global(VRT_ID(uuid4)), {});

    // (Each value is read where the expressions read it, in their order.)
    py::dict claims;
    claims[VRT_ID(sub)] = vrt::check(PyObject_Str(vrt::getattr(user, VRT_ID(id)).ptr()));
    claims[VRT_ID(client_id)] = vrt::check(PyObject_Str(vrt::getattr(user, VRT_ID(client_id)).ptr()));
    claims[VRT_ID(identifier)] = vrt::getattr(user, VRT_ID(identifier));
    claims[VRT_ID(jti)] = vrt::check(PyObject_Str(token_id.ptr()));

    py::object signed_token = vrt::call_method(self, VRT_ID(_create_access_token), {claims, lifetime});
    py::object pair[2];
    vrt::unpack(signed_token, pair, 2);

    py::object Token = a.global(VRT_ID(Token));
    py::object user_id = vrt::getattr(user, VRT_ID(id));
    py::object client_id = vrt::getattr(user, VRT_ID(client_id));
    py::object stored = vrt::call_kw(Token, {}, {{"id", token_id}, {"user_id", user_id}, {"client_id", client_id},
                                                 {"is_revoked", Py_False}});
    vrt::call_method(vrt::getattr(self, VRT_ID(token_repository)), VRT_ID(create_token), {stored});

    py::object TokenComplete = a.global(VRT_ID(TokenComplete));
    user_id = vrt::getattr(user, VRT_ID(id));
    client_id = vrt::getattr(user, VRT_ID(client_id));
    return vrt::call_kw(TokenComplete, {},
                        {{"id", token_id},
                         {"token", pair[0]},
                         {"token_type", VRT_STR("Bearer")},
                         {"expires_at", pair[1]},
                         {"is_revoked", Py_False},
                         {"user_id", user_id},
                         {"client_id", client_id}});
}

// The POSIX second at which a token issued at the local wall-clock time
// `now` (zone-less, read through the local zone) and living `delta` expires.
static py::object posix_expiry(py::handle now, py::handle delta) {
    py::object issued = vrt::call_method(now, VRT_ID(timestamp));
    py::object seconds = vrt::call_method(delta, VRT_ID(total_seconds));
    py::object expiry = vrt::check(PyNumber_Add(issued.ptr(), seconds.ptr()));
    double value = PyFloat_AsDouble(expiry.ptr());
    if (value == -1.0 && PyErr_Occurred()) vrt::throw_error();
    return vrt::check(PyLong_FromDouble(std::floor(value)));
}

// def _create_access_token(self, data: dict, expires_delta: timedelta | None = None) -> tuple[str, datetime]
static py::object CreateTokenService__create_access_token(vrt::Args& a, py::handle self, py::handle data,
                                                          py::handle expires_delta) {
    py::object to_encode = PyDict_CheckExact(data.ptr()) ? vrt::check(PyDict_Copy(data.ptr()))
                                                          : vrt::call_method(data, VRT_ID(copy));
    const bool given = vrt::truthy(expires_delta);
    py::object now = vrt::call_method(a.global(VRT_ID(datetime)), VRT_ID(now));
    py::object delta = given ? vrt::borrow(expires_delta.ptr())
                             : vrt::call_kw(a.global(VRT_ID(timedelta)), {}, {{"minutes", py::int_(15)}});
    py::object expire = vrt::check(PyNumber_Add(now.ptr(), delta.ptr()));
    vrt::setitem(to_encode, VRT_ID(exp), posix_expiry(now, delta));

    py::object settings = vrt::call(a.global(VRT_ID(AuthenticationDbSettings)), {});
    py::object encode = vrt::getattr(a.global(VRT_ID(jwt)), VRT_ID(encode));
    py::object key = vrt::getattr(settings, VRT_ID(auth_secret_key));
    py::object algorithm = vrt::getattr(settings, VRT_ID(auth_algorithm));
    py::object encoded = vrt::call_kw(encode, {to_encode, key}, {{"algorithm", algorithm}});
    return py::make_tuple(encoded, expire);
}

void exec(vrt::Module& m) {
    m.from_import("datetime", {"datetime", "timedelta"});
    m.from_import("uuid", {"uuid4"});
    m.from_import("jose", {"jwt"});
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.from_import("vesk_core.authentication.token.repository.models", {"Token", "TokenComplete"});
    m.from_import("vesk_core.authentication.token.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.user.repository.models", {"User"});

    py::object datetime = m.get("datetime"), timedelta = m.get("timedelta");
    py::object optional_delta = vrt::or_none(timedelta);
    py::object pair = vrt::getitem(vrt::builtin("tuple"), py::make_tuple(vrt::builtin("str"), datetime));

    vrt::ClassBuilder c(m, "CreateTokenService", {}, "Create Token Service.");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("token_repository", m.get("BaseRepository"))},
                       .body = vrt::store_parameters});
    c.def("create_token", {.params = {vrt::arg("self"), vrt::arg("user", m.get("User"))},
                           .returns = m.get("TokenComplete"),
                           .body = CreateTokenService_create_token});
    c.def("_create_access_token",
          {.params = {vrt::arg("self"), vrt::arg("data", vrt::builtin("dict")),
                      vrt::arg("expires_delta", optional_delta, py::none())},
           .returns = pair,
           .body = CreateTokenService__create_access_token});
    c.create();
}

}  // namespace vesk_core::authentication::token::service::create_token_service
