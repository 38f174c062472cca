// vesk_core.authentication.config: the process-wide settings of the
// authentication kit. The first construction that completes fixes them;
// every later construction returns the same object and reads nothing.
#include "runtime/runtime.h"

namespace vesk_core::authentication::config {

// os.getenv(name)
static py::object getenv(vrt::Args& a, const char* name) {
    // The name is looked up through the module's imported `os`, so the environment is read at the
    // moment of the call, and an unset variable yields None instead of raising.
    return vrt::call_method(a.global(VRT_ID(os)), VRT_ID(getenv), {py::str(name)});
}

// argument or os.getenv(name)
static py::object argument_or_env(vrt::Args& a, py::handle argument, const char* name) {
    // Any falsy argument falls through to the environment variable, not only None. For example,
    // database_authentication_url="" reads DATABASE_AUTHENTICATION_URL. The argument is returned
    // as a new reference.
    return vrt::truthy(argument) ? vrt::borrow(argument.ptr()) : getenv(a, name);
}

// def __new__(cls, **kwargs)
static py::object AuthenticationDbSettings___new__(vrt::Args& a, py::handle cls, py::handle kwargs) {
    // `_instance` starts as None on the class, so only the first construction creates an object.
    // Every later call returns that same object. The keyword arguments are accepted here only so
    // that they can reach __init__.
    py::object instance = vrt::getattr(cls, VRT_ID(_instance));
    if (instance.is_none()) {
        // Only cls is passed to the parent __new__; the settings themselves are left for __init__.
        py::object object_new = vrt::getattr(a.super(cls), VRT_ID(__new__));
        py::object created = vrt::call(object_new, {cls});
        vrt::setattr(cls, VRT_ID(_instance), created);
        // The flag is put on the new instance itself, so __init__ can tell whether this object's
        // settings are complete. For example, after AuthenticationDbSettings(auth_secret_key="k")
        // succeeds, a later call with auth_secret_key="other" keeps "k".
        vrt::setattr(vrt::getattr(cls, VRT_ID(_instance)), VRT_ID(_AuthenticationDbSettings__initialized), Py_False);
        instance = vrt::getattr(cls, VRT_ID(_instance));
    }
    return instance;
}

// def __init__(self, *, database_authentication_url: str | None = None, auth_secret_key: str | None = None,
//        auth_algorithm: str | None = None, auth_access_token_expire_minutes: int | None = None)
static py::object AuthenticationDbSettings___init__(vrt::Args& a, py::handle self,
                                                    py::handle database_authentication_url, py::handle auth_secret_key,
                                                    py::handle auth_algorithm,
                                                    py::handle auth_access_token_expire_minutes) {
    py::object initialized = vrt::getattr(self, VRT_ID(_AuthenticationDbSettings__initialized));
    // The identity tests settle the usual True and False cases without a truth test, and any other
    // truthy value also counts as done. While the flag is False, even after an earlier __init__
    // raised partway, the whole body runs again on the same shared instance.
    if (initialized.ptr() == Py_True || (initialized.ptr() != Py_False && vrt::truthy(initialized))) {
        return py::none();
    }
    vrt::call_method(a.super(self), VRT_ID(__init__));

    // The value is stored before it is checked, so a failed check still leaves the attribute set
    // on the shared instance.
    vrt::setattr(self, VRT_ID(database_authentication_url),
                 argument_or_env(a, database_authentication_url, "DATABASE_AUTHENTICATION_URL"));
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(database_authentication_url)))) {
        // The flag stays False when this raises, so the next construction retries with whatever
        // arguments and environment it then sees.
        vrt::raise(PyExc_ValueError,
                   "database_authentication_url must be provided either through initialization or "
                   "DATABASE_AUTHENTICATION_URL environment variable");
    }

    vrt::setattr(self, VRT_ID(auth_secret_key), argument_or_env(a, auth_secret_key, "AUTH_SECRET_KEY"));
    // The URL is checked first, so when both the URL and the key are missing, the error names only
    // the URL.
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(auth_secret_key)))) {
        vrt::raise(PyExc_ValueError,
                   "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY "
                   "environment variable");
    }

    // argument, else the variable, else the default
    py::object algorithm = argument_or_env(a, auth_algorithm, "AUTH_ALGORITHM");
    // For example, with no argument and AUTH_ALGORITHM unset or empty, the algorithm becomes
    // "HS256".
    if (!vrt::truthy(algorithm)) algorithm = py::str("HS256");
    vrt::setattr(self, VRT_ID(auth_algorithm), algorithm);

    // The lifetime variable is read, and converted when set, in any case.
    py::object expire = getenv(a, "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES");
    // int() runs on the variable's text before the argument is looked at. A non-numeric value
    // therefore raises ValueError even when minutes were passed in.
    if (!expire.is_none()) expire = vrt::call(vrt::builtin("int"), {expire});
    py::object minutes = vrt::borrow(auth_access_token_expire_minutes.ptr());
    // The order is argument, then variable, then 43200, each by truth. An argument of 0 or a
    // variable of "0" counts as unset. For example, argument None with the variable set to "60"
    // gives 60.
    if (!vrt::truthy(minutes)) minutes = vrt::truthy(expire) ? expire : py::object(py::int_(43200));
    vrt::setattr(self, VRT_ID(auth_access_token_expire_minutes), minutes);

    // A new Argon2PasswordHashService is made, with no arguments, only on the run that completes,
    // since the flag turns True just after.
    vrt::setattr(self, VRT_ID(password_hash_service), vrt::call(a.global(VRT_ID(Argon2PasswordHashService)), {}));
    // The flag is set last, so any raise above leaves the instance open to another full
    // initialisation.
    vrt::setattr(self, VRT_ID(_AuthenticationDbSettings__initialized), Py_True);
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("os");
    m.from_import("vesk_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    // PasswordHashService is imported only to annotate password_hash_service below.
    m.from_import("vesk_core.authentication.security.hash", {"PasswordHashService"});

    py::object str = vrt::builtin("str");
    py::object integer = vrt::builtin("int");
    py::object optional_str = vrt::or_none(str);
    py::object optional_int = vrt::or_none(integer);

    vrt::ClassBuilder c(m, "AuthenticationDbSettings");
    // These are class-level defaults; the flag that __new__ sets on the instance takes precedence
    // when it is read through self.
    c.attr("_AuthenticationDbSettings__initialized", Py_False);
    c.attr("_instance", Py_None);
    c.annotation("database_authentication_url", str);
    c.annotation("auth_secret_key", str);
    c.annotation("auth_algorithm", str, py::str("HS256"));
    c.annotation("auth_access_token_expire_minutes", integer, py::int_(43200));
    c.annotation("password_hash_service", m.get("PasswordHashService"));
    // __new__ is registered as a static method that takes cls explicitly, as Python expects of
    // __new__.
    c.def("__new__", {.params = {vrt::arg("cls"), vrt::varkwargs("kwargs")},
                      .body = AuthenticationDbSettings___new__,
                      .flags = vrt::STATIC});
    // The star makes every setting keyword-only. Each one defaults to None, so the environment and
    // default fallbacks in __init__ decide unless a truthy value is passed.
    c.def("__init__", {.params = {vrt::arg("self"), vrt::star(),
                                  vrt::arg("database_authentication_url", optional_str, py::none()),
                                  vrt::arg("auth_secret_key", optional_str, py::none()),
                                  vrt::arg("auth_algorithm", optional_str, py::none()),
                                  vrt::arg("auth_access_token_expire_minutes", optional_int, py::none())},
                       .body = AuthenticationDbSettings___init__});
    c.create();
}

}  // namespace vesk_core::authentication::config
