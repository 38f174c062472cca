// vesk_core.plugin.manager: the process-wide plugin manager. One default
// instance and any number of keyed instances are each created and set up
// once, under one class-wide lock; setting up loads the environment file and
// builds a service registry per handler. Registration binds plugin classes
// to the first compatible handler, creates and initialises their objects;
// look-ups find plugins and handlers again.
#include "runtime/runtime.h"
#include "vesk_core/plugin/support.h"

namespace vesk_core::plugin::manager {

// Both __new__ and __init__ give this text to LockHold. The class-wide _lock is a plain
// threading.Lock, which is not reentrant, so a nested construction on the thread already holding
// it could never acquire it. The message describes that case, such as a handler's
// create_injections building a PluginManager while __init__ is running.
static const char* const kReentry =
    "PluginManager cannot be constructed while a PluginManager is being set up on the same thread "
    "(for instance from a handler's create_injections)";

// Formats the object's __name__ as a str; used to name plugin classes and handler types in error
// and log messages.
static py::object name_of(py::handle obj) { return vrt::format(vrt::getattr(obj, VRT_ID(__name__))); }

// get_origin(x) or x
static py::object origin_or_self(py::handle get_origin, py::handle x) {
    py::object origin = vrt::call(get_origin, {x});
    // get_origin maps a parametrised typing form to its bare class and returns None for other
    // objects. For example, List[Foo] gives list, while Foo gives None, so Foo itself is returned.
    return vrt::truthy(origin) ? origin : vrt::borrow(x.ptr());
}

// ---------------------------------------------------------------------------
// Set-up.

// def __new__(cls, *, handlers: Optional[List[PluginHandler]] = None, env_file: Optional[str] = None,
//        global_services: List[Any] = (), key_instance: Optional[str] = None) -> 'PluginManager'
static py::object PluginManager___new__(vrt::Args& a, py::handle cls, py::handle handlers, py::handle env_file,
                                        py::handle global_services, py::handle key_instance) {
    // Python calls __new__ and then __init__ as two separate calls, so the lock is released
    // between them and another thread can run in that gap. Instances live only in class
    // attributes, so a construction returns the existing instance whenever there is one.
    vrt::LockHold hold(vrt::getattr(cls, VRT_ID(_lock)), kReentry);
    // A key selects an instance from _multi_instance; without one, the default instance in
    // _instance is used. The two stores are separate, so a keyed instance and the default never
    // share an object.
    if (!key_instance.is_none()) {
        if (!vrt::contains(vrt::getattr(cls, VRT_ID(_multi_instance)), key_instance)) {
            // handlers are required only when the key is new; later calls with that key get the
            // stored instance, whatever arguments they pass. handlers=[] passes this None check
            // and is rejected by __init__.
            if (handlers.is_none()) {
                vrt::raisef(PyExc_ValueError, "handlers must be provided when creating instance '%U' for the first time",
                            vrt::format(key_instance).ptr());
            }
            // Goes through super to object's __new__ with only cls; the constructor's keyword
            // arguments are left for __init__.
            py::object instance = vrt::call_method(a.super(cls), VRT_ID(__new__), {cls});
            vrt::setattr(instance, VRT_ID(_key_instance), key_instance);
            vrt::setattr(instance, VRT_ID(_initialized), py::bool_(false));
            vrt::setitem(vrt::getattr(cls, VRT_ID(_multi_instance)), key_instance, instance);
            // A keyed instance's set-up flag lives in the class dict _multi_initialized under its
            // key, and that is what __init__ reads. The instance's own _initialized stays False.
            vrt::setitem(vrt::getattr(cls, VRT_ID(_multi_initialized)), key_instance, py::bool_(false));
        }
        // The returned object is an instance of cls, so Python goes on to call __init__ with the
        // same arguments on every construction, new or not. That is why __init__ checks the set-up
        // flag first.
        return vrt::getitem(vrt::getattr(cls, VRT_ID(_multi_instance)), key_instance);
    }
    if (vrt::getattr(cls, VRT_ID(_instance)).is_none()) {
        if (handlers.is_none()) {
            vrt::raise(PyExc_ValueError, "handlers must be provided when creating the first instance");
        }
        py::object instance = vrt::call_method(a.super(cls), VRT_ID(__new__), {cls});
        vrt::setattr(instance, VRT_ID(_key_instance), py::none());
        vrt::setattr(instance, VRT_ID(_initialized), py::bool_(false));
        // _instance starts as None on the class, so the first construction without a key creates
        // the default instance and every later one returns it.
        vrt::setattr(cls, VRT_ID(_instance), instance);
    }
    return vrt::getattr(cls, VRT_ID(_instance));
}

// def __init__(self, *, handlers: Optional[List[PluginHandler]] = None, env_file: Optional[str] = None,
//        global_services: List[Any] = (), key_instance: Optional[str] = None)
static py::object PluginManager___init__(vrt::Args& a, py::handle self, py::handle handlers, py::handle env_file,
                                         py::handle global_services, py::handle key_instance) {
    // This is the same class-wide lock as in __new__, since self._lock reaches the class
    // attribute, so set-ups of different instances also run one at a time.
    vrt::LockHold hold(vrt::getattr(self, VRT_ID(_lock)), kReentry);
    const bool keyed = !key_instance.is_none();
    // A keyed instance reads its flag from _multi_initialized with get, defaulting to False. The
    // default instance reads the _initialized attribute that __new__ set on it.
    py::object done = keyed ? vrt::call_method(vrt::getattr(self, VRT_ID(_multi_initialized)), VRT_ID(get),
                                               {key_instance, py::bool_(false)})
                            : vrt::getattr(self, VRT_ID(_initialized));
    // If the instance is already set up, the call returns at once, so the handlers, env_file and
    // global_services of later constructions are ignored.
    if (vrt::truthy(done)) return py::none();

    // None and an empty list both raise here. The flag is still False, so the stored instance is
    // set up by the next construction that passes handlers.
    if (!vrt::truthy(handlers)) vrt::raise(PyExc_ValueError, "At least one plugin handler must be provided");
    // The environment file is loaded before any registry or ConfigService below is created.
    vrt::call_method(self, VRT_ID(_load_environment), {env_file});
    // Fresh dicts are made on each set-up attempt, so a retry after a failed one keeps no entries
    // from it.
    vrt::setattr(self, VRT_ID(_handler_registries), py::dict());
    vrt::setattr(self, VRT_ID(_plugins), py::dict());
    vrt::setattr(self, VRT_ID(_handlers), py::dict());
    vrt::for_each(handlers, [&](py::object handler) {
        // Both dicts filled below are keyed by the handler's class, so of two handlers of the same
        // class, the later one replaces the earlier.
        py::handle handler_class = vrt::type_of(handler);
        // Each handler gets its own registry, so services are not shared between handlers, apart
        // from the global_services objects, which are registered in each.
        py::object registry = vrt::call(a.global(VRT_ID(ServiceRegistry)), {});
        py::object config_service = a.global(VRT_ID(ConfigService));
        // config_service is the ConfigService class itself. It is registered with a newly built
        // ConfigService object, so each registry holds a separate one.
        vrt::call_method(registry, VRT_ID(register), {config_service, vrt::call(a.global(VRT_ID(ConfigService)), {})});
        vrt::for_each(global_services, [&](py::object service) {
            // A global service is registered under its exact type, so an instance of a subclass of
            // X is registered under the subclass, not under X.
            vrt::call_method(registry, VRT_ID(register), {vrt::type_of(service), service});
        });
        // create_injections is a classmethod, so the handler object is passed as its instance
        // argument. The pairs of the dict it returns are registered after the config and global
        // services, one register call per pair.
        py::object injections = vrt::call_method(handler_class, VRT_ID(create_injections), {handler});
        vrt::for_each(vrt::call_method(injections, VRT_ID(items)), [&](py::object item) {
            py::object pair[2];
            vrt::unpack(item, pair, 2);
            vrt::call_method(registry, VRT_ID(register), {pair[0], pair[1]});
        });
        vrt::setitem(vrt::getattr(self, VRT_ID(_handler_registries)), handler_class, registry);
        vrt::setitem(vrt::getattr(self, VRT_ID(_handlers)), handler_class, handler);
    });
    // Marked only once set up completely: a set-up that raised runs again
    // at the next construction.
    if (keyed) {
        vrt::setitem(vrt::getattr(self, VRT_ID(_multi_initialized)), key_instance, py::bool_(true));
    } else {
        vrt::setattr(self, VRT_ID(_initialized), py::bool_(true));
    }
    return py::none();
}

// def _load_environment(self, env_file: Optional[str] = None) -> None
static py::object PluginManager__load_environment(vrt::Args& a, py::handle self, py::handle env_file) {
    // A truthy env_file is loaded as given, without the search below; an empty string counts as
    // absent and triggers the search.
    if (vrt::truthy(env_file)) {
        vrt::call(a.global(VRT_ID(load_dotenv)), {env_file});
        return py::none();
    }
    py::object current_dir = vrt::call_method(a.global(VRT_ID(Path)), VRT_ID(cwd));
    py::object found = py::none();
    // The search checks the working directory and up to three ancestors, stopping at the first
    // .env. From /a/b/c/d it tries /a/b/c/d/.env, /a/b/c/.env, /a/b/.env and /a/.env. The parent
    // of the root is the root itself, so near it the same file may be checked again.
    for (int level = 0; level < 4; level++) {
        // PyNumber_TrueDivide is the / operator, which joins pathlib paths.
        py::object env_path = vrt::check(PyNumber_TrueDivide(current_dir.ptr(), VRT_STR(".env")));
        if (vrt::truthy(vrt::call_method(env_path, VRT_ID(exists)))) {
            found = env_path;
            break;
        }
        current_dir = vrt::getattr(current_dir, VRT_ID(parent));
    }
    // If no .env is found, nothing is loaded and nothing is raised.
    if (!found.is_none()) vrt::call(a.global(VRT_ID(load_dotenv)), {found});
    return py::none();
}

// ---------------------------------------------------------------------------
// Registration.

// Warns about the fields of the plugin class's own annotations that are
// unions, or that no service of the registry can fill.
static void check_fields(vrt::Args& a, py::handle plugin_class, py::handle handler_type, py::handle registry) {
    py::object hints = vrt::getattr_or_null(plugin_class, VRT_ID(__annotations__));
    // A plugin class without __annotations__ is treated as having no fields, so it produces no
    // warnings.
    if (!hints) hints = py::dict();
    py::list unsupported_unions, missing_services;
    vrt::for_each(vrt::call_method(hints, VRT_ID(items)), [&](py::object item) {
        py::object pair[2];
        vrt::unpack(item, pair, 2);
        py::object& field_name = pair[0];
        py::object& service = pair[1];
        // Fields annotated with a builtins class, such as name: str or count: int, are skipped;
        // they are neither reported as unions nor looked up as services.
        if (vrt::is_class(service) && vrt::equals(vrt::getattr(service, VRT_ID(__module__)), VRT_STR("builtins"))) return;

        bool is_union = false;
        // typing's Optional[X] and Union[X, Y] have Union as their __origin__.
        if (py::object origin = vrt::getattr_or_null(service, VRT_ID(__origin__))) {
            is_union = origin.ptr() == a.global(VRT_ID(Union)).ptr();
        }
        // Other non-class annotations that support | are scanned for NoneType in __args__,
        // stopping at the first match. Foo | None counts as a union, while List[Foo], with
        // __args__ (Foo,), does not.
        if (!is_union && vrt::getattr_or_null(service, VRT_ID(__or__)) && !vrt::is_class(service)) {
            vrt::for_each(vrt::getattr(service, VRT_ID(__args__)), [&](py::object arg) {
                if (arg.is(vrt::none_type())) is_union = true;
                return !is_union;
            });
        }
        // A union field is reported, and no service is looked up for it.
        if (is_union) {
            unsupported_unions.append(field_name);
            return;
        }

        py::object get_origin = a.global(VRT_ID(get_origin));
        py::object target_type = origin_or_self(get_origin, service);
        bool found = false;
        // The walk over the registry's _services stops at the first key whose origin compatible
        // accepts against the field's origin. A field of List[Foo] is compared as list.
        vrt::for_each(vrt::getattr(registry, VRT_ID(_services)), [&](py::object key) {
            found = compatible(origin_or_self(get_origin, key), target_type);
            return !found;
        });
        if (!found) {
            // An annotation without __name__ is named by its str() in the warning; the str() is
            // computed whether or not it is used.
            py::object fallback = vrt::check(PyObject_Str(service.ptr()));
            py::object name = vrt::getattr_or_null(service, VRT_ID(__name__));
            missing_services.append(name ? name : fallback);
        }
    });
    py::object separator = py::str(", ");
    // Both problems are only logged as warnings; registration goes on and the plugin is still
    // created. An example message: Plugin MyPlugin using handler MyHandler could not inject the
    // following services: Cache, Db.
    if (PyList_GET_SIZE(unsupported_unions.ptr())) {
        py::object fields = vrt::check(PyUnicode_Join(separator.ptr(), unsupported_unions.ptr()));
        py::object message =
            vrt::concat({py::str("Plugin "), name_of(plugin_class), py::str(" using handler "), name_of(handler_type),
                    py::str(" has Union types which are not supported for injection: "), vrt::format(fields)});
        vrt::log(a, VRT_ID(warning), message);
    }
    if (PyList_GET_SIZE(missing_services.ptr())) {
        py::object services = vrt::check(PyUnicode_Join(separator.ptr(), missing_services.ptr()));
        py::object message =
            vrt::concat({py::str("Plugin "), name_of(plugin_class), py::str(" using handler "), name_of(handler_type),
                    py::str(" could not inject the following services: "), vrt::format(services)});
        vrt::log(a, VRT_ID(warning), message);
    }
}

// def _prepare_plugin_registration(self, plugin_class: Type[Plugin]) -> Tuple[Any, ServiceRegistry, Type, Plugin]
static py::object PluginManager__prepare_plugin_registration(vrt::Args& a, py::handle self, py::handle plugin_class) {
    // The plugin class names the handler type it needs. A falsy result raises ValueError before
    // any handler is searched.
    py::object handler_type = vrt::call_method(plugin_class, VRT_ID(get_handler_type));
    if (!vrt::truthy(handler_type)) {
        vrt::raisef(PyExc_ValueError, "Plugin %U must specify a handler type using @Plugin.for_handler decorator",
                    name_of(plugin_class).ptr());
    }

    py::object compatible_handler, compatible_registry;
    // _handlers keeps the order of the handlers given at set-up, and the first handler whose class
    // is handler_type or a subclass of it wins. With handlers [A(), B()] and B a subclass of A, a
    // plugin needing A gets the A handler, and one needing B gets the B handler.
    vrt::for_each(vrt::call_method(vrt::getattr(self, VRT_ID(_handlers)), VRT_ID(items)), [&](py::object item) {
        py::object pair[2];
        vrt::unpack(item, pair, 2);
        if (!vrt::issubclass(vrt::type_of(pair[1]), handler_type)) return true;
        compatible_handler = pair[1];
        compatible_registry =
            vrt::getitem(vrt::getattr(self, VRT_ID(_handler_registries)), pair[0]);
        return false;
    });
    if (!compatible_handler) {
        vrt::raisef(PyExc_RuntimeError, "Plugin %U requires handler %U or a subclass, but none was provided",
                    name_of(plugin_class).ptr(), name_of(handler_type).ptr());
    }

    vrt::log(a, VRT_ID(info), vrt::concat({py::str("Initializing plugin "), name_of(plugin_class)}));
    // The field checks run before the plugin is built, and they only warn.
    check_fields(a, plugin_class, handler_type, compatible_registry);

    // The registry is set on the plugin class before the class is called with no arguments. The
    // plugin is then stored under its name attribute, so a second plugin with the same name
    // replaces the first in _plugins.
    vrt::call_method(plugin_class, VRT_ID(set_registry), {compatible_registry});
    py::object plugin = vrt::call(plugin_class, {});
    vrt::setitem(vrt::getattr(self, VRT_ID(_plugins)), vrt::getattr(plugin, VRT_ID(name)), plugin);
    // The tuple is ordered (handler, registry, handler type, plugin); prepare reads the first and
    // the last.
    return py::make_tuple(compatible_handler, compatible_registry, handler_type, plugin);
}

// The handler object and the new plugin of a prepared registration.
static void prepare(py::handle self, py::handle plugin_class, py::object& handler, py::object& plugin) {
    // Called through self, so a subclass's _prepare_plugin_registration is used.
    py::object prepared = vrt::call_method(self, VRT_ID(_prepare_plugin_registration), {plugin_class});
    py::object parts[4];
    vrt::unpack(prepared, parts, 4);
    handler = parts[0];
    plugin = parts[3];
}

// def register_plugin(self, plugin_class: Type[Plugin], custom_initializer: Optional[Callable[[Plugin], None]] = None)
//        -> None
static py::object PluginManager_register_plugin(vrt::Args& a, py::handle self, py::handle plugin_class,
                                                py::handle custom_initializer) {
    py::object handler, plugin;
    prepare(self, plugin_class, handler, plugin);
    // initialize_plugin is called on the handler's class with the handler as instance, then the
    // custom initializer with the plugin. The initializer's return value is ignored.
    vrt::call_method(vrt::type_of(handler), VRT_ID(initialize_plugin), {handler, plugin});
    if (!custom_initializer.is_none()) vrt::call(custom_initializer, {plugin});
    return py::none();
}

static bool is_coroutine_function(vrt::Args& a, py::handle f) {
    py::object asyncio = a.global(VRT_ID(asyncio));
    // asyncio.iscoroutinefunction is true for async def functions and for methods bound to them.
    return vrt::truthy(vrt::call_method(asyncio, VRT_ID(iscoroutinefunction), {f}));
}

// async def aregister_plugin(self, plugin_class: Type[Plugin],
//        custom_initializer: Optional[Callable[[Plugin], Any]] = None) -> None
static vrt::Coroutine PluginManager_aregister_plugin(vrt::Args a, py::handle self, py::handle plugin_class,
                                                    py::handle custom_initializer) {
    py::object handler, plugin;
    // Preparation is synchronous, as in register_plugin. After it, the handler class's
    // ainitialize_plugin is awaited only when it is a coroutine function; otherwise the
    // synchronous initialize_plugin is called, not ainitialize_plugin.
    prepare(self, plugin_class, handler, plugin);
    // (Calls are made before each co_await: GCC cannot keep a braced
    // argument list alive across a suspension.)
    if (is_coroutine_function(a, vrt::getattr(vrt::type_of(handler), VRT_ID(ainitialize_plugin)))) {
        py::object initializing = vrt::call_method(vrt::type_of(handler), VRT_ID(ainitialize_plugin), {handler, plugin});
        co_await initializing;
    } else {
        vrt::call_method(vrt::type_of(handler), VRT_ID(initialize_plugin), {handler, plugin});
    }
    if (!custom_initializer.is_none()) {
        // A coroutine-function initializer is awaited. Any other callable is just called and its
        // result discarded, so an awaitable returned by a plain function is never awaited.
        if (is_coroutine_function(a, custom_initializer)) {
            py::object initializing = vrt::call(custom_initializer, {plugin});
            co_await initializing;
        } else {
            vrt::call(custom_initializer, {plugin});
        }
    }
    co_return py::none();
}

// ---------------------------------------------------------------------------
// Look-ups.

// def get_plugin(self, name: str) -> Optional[Plugin]
static py::object PluginManager_get_plugin(vrt::Args& a, py::handle self, py::handle name) {
    // dict.get returns None for an unknown name rather than raising.
    return vrt::call_method(vrt::getattr(self, VRT_ID(_plugins)), VRT_ID(get), {name});
}

// def get_plugins(self, handler_type: Optional[Type[PluginHandler]] = None, plugin_names: Optional[List[str]] = None)
//        -> List[Plugin]
static py::object PluginManager_get_plugins(vrt::Args& a, py::handle self, py::handle handler_type,
                                            py::handle plugin_names) {
    py::object values = vrt::call_method(vrt::getattr(self, VRT_ID(_plugins)), VRT_ID(values));
    // This is a list snapshot of the plugins in registration order. The two filters below each
    // narrow it, and they apply together.
    py::list plugins = vrt::check(PySequence_List(values.ptr()));
    if (!handler_type.is_none()) {
        py::list kept;
        for (py::handle plugin : plugins) {
            py::object plugin_handler = vrt::getattr(plugin, VRT_ID(handler_type));
            // When a handler type is asked for, a plugin with a falsy handler_type is dropped.
            // Otherwise it is kept if its handler_type is the requested class or a subclass of it.
            if (vrt::truthy(plugin_handler) && vrt::issubclass(plugin_handler, handler_type)) kept.append(plugin);
        }
        plugins = kept;
    }
    if (!plugin_names.is_none()) {
        py::list kept;
        for (py::handle plugin : plugins) {
            // Membership uses in on plugin_names, so any container works. The result keeps
            // registration order, not the order of the names.
            if (vrt::contains(plugin_names, vrt::getattr(plugin, VRT_ID(name)))) kept.append(plugin);
        }
        plugins = kept;
    }
    return std::move(plugins);
}

// def get_handlers(self, handler_type: Optional[Type[PluginHandler]] = None) -> List[PluginHandler]
static py::object PluginManager_get_handlers(vrt::Args& a, py::handle self, py::handle handler_type) {
    py::object values = vrt::call_method(vrt::getattr(self, VRT_ID(_handlers)), VRT_ID(values));
    // Without a type, every handler is returned in set-up order.
    if (handler_type.is_none()) return vrt::check(PySequence_List(values.ptr()));
    py::list handlers;
    vrt::for_each(values, [&](py::object handler) {
        // The test is isinstance, so handlers of subclasses of handler_type are included.
        if (vrt::isinstance(handler, handler_type)) handlers.append(handler);
    });
    return std::move(handlers);
}

// def get_handler(self, handler_type: Type[T]) -> T
static py::object PluginManager_get_handler(vrt::Args& a, py::handle self, py::handle handler_type) {
    py::object found;
    vrt::for_each(vrt::call_method(vrt::getattr(self, VRT_ID(_handlers)), VRT_ID(values)), [&](py::object handler) {
        if (!vrt::isinstance(handler, handler_type)) return true;
        found = handler;
        return false;
    });
    if (found) return found;
    py::object message = vrt::concat({py::str("No handler of type "), name_of(handler_type), py::str(" found")});
    // HandlerNotFoundError subclasses RuntimeError, so callers that catch RuntimeError also catch
    // it.
    a.raise(VRT_ID(HandlerNotFoundError), message);
}

void exec(vrt::Module& m) {
    // These imports run when this module's exec runs, pulling in the sibling plugin modules,
    // vesk_core.services.config and the third-party dotenv package.
    m.import("asyncio");
    m.import("logging");
    m.from_import("pathlib", {"Path"});
    m.from_import("threading", {"Lock"});
    m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Type", "TypeVar", "Union",
                             "get_origin"});
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_core.plugin.handler", {"PluginHandler"});
    m.from_import("vesk_core.plugin.plugin", {"Plugin"});
    m.from_import("vesk_core.plugin.registry", {"ServiceRegistry"});
    m.from_import("vesk_core.services.config", {"ConfigService"});

    py::object PluginHandler = m.get("PluginHandler");
    // T is bounded by PluginHandler, so get_handler's signature, Type[T] to T, gives type checkers
    // the requested handler type as the result.
    py::object T = m.type_var("T", {{"bound", PluginHandler}});

    vrt::ClassBuilder error(m, "HandlerNotFoundError", {PyExc_RuntimeError},
                            "Raised when a requested plugin handler is not found.");
    error.create();

    py::object Any = m.get("Any"), Optional = m.get("Optional"), List = m.get("List"), Type = m.get("Type");
    py::object Callable = m.get("Callable"), Plugin = m.get("Plugin");
    py::object str = vrt::builtin("str"), none = py::none();
    py::object optional_str = Optional[str];
    py::object plugin_class = Type[Plugin];
    py::object optional_handler_class = Optional[Type[PluginHandler]];
    // callback(result) builds Optional[Callable[[Plugin], result]]. register_plugin passes None;
    // aregister_plugin passes Any, because its initializer may return an awaitable.
    auto callback = [&](py::handle result) {
        py::list arguments;
        arguments.append(Plugin);
        return Optional[Callable[py::make_tuple(arguments, result)]];
    };
    // __new__ and __init__ share one parameter list apart from the first name, because Python
    // passes the constructor's arguments to both. star() makes the rest keyword-only, and
    // global_services defaults to an empty tuple.
    auto constructor_params = [&](const char* first) {
        return std::vector<vrt::Param>{
            vrt::arg(first),
            vrt::star(),
            vrt::arg("handlers", Optional[List[PluginHandler]], none),
            vrt::arg("env_file", optional_str, none),
            vrt::arg("global_services", List[Any], py::tuple()),
            vrt::arg("key_instance", optional_str, none),
        };
    };

    vrt::ClassBuilder c(m, "PluginManager");
    // This class-wide state is shared by every construction: the default instance, the keyed
    // instances, their set-up flags and the lock guarding them. The dicts and the lock are made
    // once, when this module's exec runs.
    c.attr("_instance", none);
    c.attr("_multi_instance", py::dict());
    c.attr("_lock", vrt::call(m.get("Lock"), {}));
    c.attr("_initialized", py::bool_(false));
    c.attr("_multi_initialized", py::dict());
    // __new__ receives cls explicitly, so it is defined as a static method.
    c.def("__new__", {.params = constructor_params("cls"),
                      .returns = py::str("PluginManager"),
                      .body = PluginManager___new__,
                      .flags = vrt::STATIC});
    c.def("__init__", {.params = constructor_params("self"), .body = PluginManager___init__});
    c.def("_load_environment", {.params = {vrt::arg("self"), vrt::arg("env_file", optional_str, none)},
                                .returns = none,
                                .body = PluginManager__load_environment});
    c.def("_prepare_plugin_registration",
          {.params = {vrt::arg("self"), vrt::arg("plugin_class", plugin_class)},
           .returns = m.get("Tuple")[py::make_tuple(Any, m.get("ServiceRegistry"), Type, Plugin)],
           .body = PluginManager__prepare_plugin_registration});
    c.def("register_plugin", {.params = {vrt::arg("self"), vrt::arg("plugin_class", plugin_class),
                                         vrt::arg("custom_initializer", callback(none), none)},
                              .returns = none,
                              .body = PluginManager_register_plugin});
    c.def("aregister_plugin", {.params = {vrt::arg("self"), vrt::arg("plugin_class", plugin_class),
                                          vrt::arg("custom_initializer", callback(Any), none)},
                               .returns = none,
                               .coroutine = PluginManager_aregister_plugin});
    c.def("get_plugin", {.params = {vrt::arg("self"), vrt::arg("name", str)},
                         .returns = Optional[Plugin],
                         .body = PluginManager_get_plugin});
    c.def("get_plugins", {.params = {vrt::arg("self"), vrt::arg("handler_type", optional_handler_class, none),
                                     vrt::arg("plugin_names", Optional[List[str]], none)},
                          .returns = List[Plugin],
                          .body = PluginManager_get_plugins});
    c.def("get_handlers", {.params = {vrt::arg("self"), vrt::arg("handler_type", optional_handler_class, none)},
                           .returns = List[PluginHandler],
                           .body = PluginManager_get_handlers});
    c.def("get_handler", {.params = {vrt::arg("self"), vrt::arg("handler_type", Type[T])},
                          .returns = T,
                          .body = PluginManager_get_handler});
    py::object PluginManager = c.create();
    // A child made by fork while another thread was setting a manager up
    // finds the lock free and that manager not set up: its own first
    // construction sets it up.
    vrt::reinit_after_fork(PluginManager, VRT_ID(_lock));
}

}  // namespace vesk_core::plugin::manager
