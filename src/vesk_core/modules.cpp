// The package tree: every module of vesk_core, with the function that runs
// its body, and the extension's entry point.
#include "runtime/importer.h"

// VESK_MODULE(ns) opens the namespace ns, declares void exec(vrt::Module&) in it and closes it
// again. A line such as VESK_MODULE(vesk_core::plugin::manager) therefore makes
// vesk_core::plugin::manager::exec nameable in the kModules table below. Only the declaration is
// made here; the body is the exec defined in that module's own source, as
// vesk_core/plugin/manager.cpp defines vesk_core::plugin::manager::exec. The argument is a C++
// namespace path written with ::, while the matching table name uses dots. The macro ends with the
// closing brace, so uses need no semicolon, and paths like a::b rely on C++17 nested namespace
// definitions.
#define VESK_MODULE(ns) \
    namespace ns {      \
    void exec(vrt::Module& m); \
    }

// There is one declaration for each kModules entry that has an exec function, in the same order as
// the table. The entry vesk_core.authentication.plugin.repository has none, because it is listed
// as a Namespace with a null function; every other table entry names an exec declared here. Adding
// a module means adding both a line here and a table entry. An entry whose exec is not declared
// fails to compile, and an exec that the table names but that no source defines fails at link
// time.
VESK_MODULE(vesk_core)
VESK_MODULE(vesk_core::authentication)
VESK_MODULE(vesk_core::authentication::client)
VESK_MODULE(vesk_core::authentication::client::helper)
VESK_MODULE(vesk_core::authentication::client::helper::helper)
VESK_MODULE(vesk_core::authentication::client::repository)
VESK_MODULE(vesk_core::authentication::client::repository::base_repository)
VESK_MODULE(vesk_core::authentication::client::repository::models)
VESK_MODULE(vesk_core::authentication::client::repository::sqlalchemy)
VESK_MODULE(vesk_core::authentication::client::repository::sqlalchemy::models)
VESK_MODULE(vesk_core::authentication::client::repository::sqlalchemy::repository)
VESK_MODULE(vesk_core::authentication::client::service)
VESK_MODULE(vesk_core::authentication::client::service::client_aware_service)
VESK_MODULE(vesk_core::authentication::client::service::create_client_service)
VESK_MODULE(vesk_core::authentication::client::service::verify_client_service)
VESK_MODULE(vesk_core::authentication::common)
VESK_MODULE(vesk_core::authentication::common::base64_helper)
VESK_MODULE(vesk_core::authentication::config)
VESK_MODULE(vesk_core::authentication::database)
VESK_MODULE(vesk_core::authentication::database_migration)
VESK_MODULE(vesk_core::authentication::database_migration::base_migration)
VESK_MODULE(vesk_core::authentication::database_migration::migration)
VESK_MODULE(vesk_core::authentication::database_migration::migration_versions)
VESK_MODULE(vesk_core::authentication::database_migration::migration_versions::V1_init_table_auth)
VESK_MODULE(vesk_core::authentication::plugin)
VESK_MODULE(vesk_core::authentication::plugin::repository::base_repository)
VESK_MODULE(vesk_core::authentication::plugin::repository::models)
VESK_MODULE(vesk_core::authentication::plugin::repository::sqlalchemy)
VESK_MODULE(vesk_core::authentication::plugin::repository::sqlalchemy::models)
VESK_MODULE(vesk_core::authentication::plugin::repository::sqlalchemy::repository)
VESK_MODULE(vesk_core::authentication::plugin::service)
VESK_MODULE(vesk_core::authentication::plugin::service::third_party_integration_service)
VESK_MODULE(vesk_core::authentication::provider)
VESK_MODULE(vesk_core::authentication::security)
VESK_MODULE(vesk_core::authentication::security::argon2)
VESK_MODULE(vesk_core::authentication::security::hash)
VESK_MODULE(vesk_core::authentication::service)
VESK_MODULE(vesk_core::authentication::token)
VESK_MODULE(vesk_core::authentication::token::repository)
VESK_MODULE(vesk_core::authentication::token::repository::base_repository)
VESK_MODULE(vesk_core::authentication::token::repository::models)
VESK_MODULE(vesk_core::authentication::token::repository::sqlalchemy)
VESK_MODULE(vesk_core::authentication::token::repository::sqlalchemy::models)
VESK_MODULE(vesk_core::authentication::token::repository::sqlalchemy::repository)
VESK_MODULE(vesk_core::authentication::token::service)
VESK_MODULE(vesk_core::authentication::token::service::create_token_service)
VESK_MODULE(vesk_core::authentication::token::service::revoke_token_service)
VESK_MODULE(vesk_core::authentication::token::service::verify_token_service)
VESK_MODULE(vesk_core::authentication::user)
VESK_MODULE(vesk_core::authentication::user::helper)
VESK_MODULE(vesk_core::authentication::user::helper::helper)
VESK_MODULE(vesk_core::authentication::user::repository)
VESK_MODULE(vesk_core::authentication::user::repository::base_repository)
VESK_MODULE(vesk_core::authentication::user::repository::models)
VESK_MODULE(vesk_core::authentication::user::repository::sqlalchemy)
VESK_MODULE(vesk_core::authentication::user::repository::sqlalchemy::models)
VESK_MODULE(vesk_core::authentication::user::repository::sqlalchemy::repository)
VESK_MODULE(vesk_core::authentication::user::service)
VESK_MODULE(vesk_core::authentication::user::service::authentication_service)
VESK_MODULE(vesk_core::authentication::user::service::create_user_service)
VESK_MODULE(vesk_core::authentication::user::service::get_user_service)
VESK_MODULE(vesk_core::exception)
VESK_MODULE(vesk_core::exception::base)
VESK_MODULE(vesk_core::helpers)
VESK_MODULE(vesk_core::helpers::cache)
VESK_MODULE(vesk_core::helpers::cache::interface)
VESK_MODULE(vesk_core::helpers::cache::redis)
VESK_MODULE(vesk_core::helpers::json)
VESK_MODULE(vesk_core::logger)
VESK_MODULE(vesk_core::logger::ner_pii_logger_handler)
VESK_MODULE(vesk_core::logger::regex_pii_logger_handler)
VESK_MODULE(vesk_core::plugin)
VESK_MODULE(vesk_core::plugin::handler)
VESK_MODULE(vesk_core::plugin::manager)
VESK_MODULE(vesk_core::plugin::plugin)
VESK_MODULE(vesk_core::plugin::registry)
VESK_MODULE(vesk_core::services)
VESK_MODULE(vesk_core::services::config)
VESK_MODULE(vesk_core::telemetry)
VESK_MODULE(vesk_core::telemetry::initializer)
VESK_MODULE(vesk_core::telemetry::opentelemetry)
VESK_MODULE(vesk_core::telemetry::opentelemetry::initializer)
VESK_MODULE(vesk_core::telemetry::opentelemetry::instrument)
VESK_MODULE(vesk_core::telemetry::opentelemetry::instrument::functions)
VESK_MODULE(vesk_core::telemetry::sentry)
VESK_MODULE(vesk_core::telemetry::sentry::initializer)

namespace {

using vrt::ModuleKind;

// The root package comes first.
const vrt::ModuleEntry kModules[] = {
    {"vesk_core", ModuleKind::Package, vesk_core::exec},
    {"vesk_core.authentication", ModuleKind::Package, vesk_core::authentication::exec},
    {"vesk_core.authentication.client", ModuleKind::Package, vesk_core::authentication::client::exec},
    {"vesk_core.authentication.client.helper", ModuleKind::Package, vesk_core::authentication::client::helper::exec},
    {"vesk_core.authentication.client.helper.helper", ModuleKind::Module,
     vesk_core::authentication::client::helper::helper::exec},
    {"vesk_core.authentication.client.repository", ModuleKind::Package,
     vesk_core::authentication::client::repository::exec},
    {"vesk_core.authentication.client.repository.base_repository", ModuleKind::Module,
     vesk_core::authentication::client::repository::base_repository::exec},
    {"vesk_core.authentication.client.repository.models", ModuleKind::Module,
     vesk_core::authentication::client::repository::models::exec},
    {"vesk_core.authentication.client.repository.sqlalchemy", ModuleKind::Package,
     vesk_core::authentication::client::repository::sqlalchemy::exec},
    {"vesk_core.authentication.client.repository.sqlalchemy.models", ModuleKind::Module,
     vesk_core::authentication::client::repository::sqlalchemy::models::exec},
    {"vesk_core.authentication.client.repository.sqlalchemy.repository", ModuleKind::Module,
     vesk_core::authentication::client::repository::sqlalchemy::repository::exec},
    {"vesk_core.authentication.client.service", ModuleKind::Package, vesk_core::authentication::client::service::exec},
    {"vesk_core.authentication.client.service.client_aware_service", ModuleKind::Module,
     vesk_core::authentication::client::service::client_aware_service::exec},
    {"vesk_core.authentication.client.service.create_client_service", ModuleKind::Module,
     vesk_core::authentication::client::service::create_client_service::exec},
    {"vesk_core.authentication.client.service.verify_client_service", ModuleKind::Module,
     vesk_core::authentication::client::service::verify_client_service::exec},
    {"vesk_core.authentication.common", ModuleKind::Package, vesk_core::authentication::common::exec},
    {"vesk_core.authentication.common.base64_helper", ModuleKind::Module,
     vesk_core::authentication::common::base64_helper::exec},
    {"vesk_core.authentication.config", ModuleKind::Module, vesk_core::authentication::config::exec},
    {"vesk_core.authentication.database", ModuleKind::Module, vesk_core::authentication::database::exec},
    {"vesk_core.authentication.database_migration", ModuleKind::Package,
     vesk_core::authentication::database_migration::exec},
    {"vesk_core.authentication.database_migration.base_migration", ModuleKind::Module,
     vesk_core::authentication::database_migration::base_migration::exec},
    {"vesk_core.authentication.database_migration.migration", ModuleKind::Module,
     vesk_core::authentication::database_migration::migration::exec},
    {"vesk_core.authentication.database_migration.migration_versions", ModuleKind::Package,
     vesk_core::authentication::database_migration::migration_versions::exec},
    {"vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth", ModuleKind::Module,
     vesk_core::authentication::database_migration::migration_versions::V1_init_table_auth::exec},
    {"vesk_core.authentication.plugin", ModuleKind::Package, vesk_core::authentication::plugin::exec},
    {"vesk_core.authentication.plugin.repository", ModuleKind::Namespace, nullptr},
    {"vesk_core.authentication.plugin.repository.base_repository", ModuleKind::Module,
     vesk_core::authentication::plugin::repository::base_repository::exec},
    {"vesk_core.authentication.plugin.repository.models", ModuleKind::Module,
     vesk_core::authentication::plugin::repository::models::exec},
    {"vesk_core.authentication.plugin.repository.sqlalchemy", ModuleKind::Package,
     vesk_core::authentication::plugin::repository::sqlalchemy::exec},
    {"vesk_core.authentication.plugin.repository.sqlalchemy.models", ModuleKind::Module,
     vesk_core::authentication::plugin::repository::sqlalchemy::models::exec},
    {"vesk_core.authentication.plugin.repository.sqlalchemy.repository", ModuleKind::Module,
     vesk_core::authentication::plugin::repository::sqlalchemy::repository::exec},
    {"vesk_core.authentication.plugin.service", ModuleKind::Package, vesk_core::authentication::plugin::service::exec},
    {"vesk_core.authentication.plugin.service.third_party_integration_service", ModuleKind::Module,
     vesk_core::authentication::plugin::service::third_party_integration_service::exec},
    {"vesk_core.authentication.provider", ModuleKind::Module, vesk_core::authentication::provider::exec},
    {"vesk_core.authentication.security", ModuleKind::Package, vesk_core::authentication::security::exec},
    {"vesk_core.authentication.security.argon2", ModuleKind::Module, vesk_core::authentication::security::argon2::exec},
    {"vesk_core.authentication.security.hash", ModuleKind::Module, vesk_core::authentication::security::hash::exec},
    {"vesk_core.authentication.service", ModuleKind::Module, vesk_core::authentication::service::exec},
    {"vesk_core.authentication.token", ModuleKind::Package, vesk_core::authentication::token::exec},
    {"vesk_core.authentication.token.repository", ModuleKind::Package,
     vesk_core::authentication::token::repository::exec},
    {"vesk_core.authentication.token.repository.base_repository", ModuleKind::Module,
     vesk_core::authentication::token::repository::base_repository::exec},
    {"vesk_core.authentication.token.repository.models", ModuleKind::Module,
     vesk_core::authentication::token::repository::models::exec},
    {"vesk_core.authentication.token.repository.sqlalchemy", ModuleKind::Package,
     vesk_core::authentication::token::repository::sqlalchemy::exec},
    {"vesk_core.authentication.token.repository.sqlalchemy.models", ModuleKind::Module,
     vesk_core::authentication::token::repository::sqlalchemy::models::exec},
    {"vesk_core.authentication.token.repository.sqlalchemy.repository", ModuleKind::Module,
     vesk_core::authentication::token::repository::sqlalchemy::repository::exec},
    {"vesk_core.authentication.token.service", ModuleKind::Package, vesk_core::authentication::token::service::exec},
    {"vesk_core.authentication.token.service.create_token_service", ModuleKind::Module,
     vesk_core::authentication::token::service::create_token_service::exec},
    {"vesk_core.authentication.token.service.revoke_token_service", ModuleKind::Module,
     vesk_core::authentication::token::service::revoke_token_service::exec},
    {"vesk_core.authentication.token.service.verify_token_service", ModuleKind::Module,
     vesk_core::authentication::token::service::verify_token_service::exec},
    {"vesk_core.authentication.user", ModuleKind::Package, vesk_core::authentication::user::exec},
    {"vesk_core.authentication.user.helper", ModuleKind::Package, vesk_core::authentication::user::helper::exec},
    {"vesk_core.authentication.user.helper.helper", ModuleKind::Module,
     vesk_core::authentication::user::helper::helper::exec},
    {"vesk_core.authentication.user.repository", ModuleKind::Package,
     vesk_core::authentication::user::repository::exec},
    {"vesk_core.authentication.user.repository.base_repository", ModuleKind::Module,
     vesk_core::authentication::user::repository::base_repository::exec},
    {"vesk_core.authentication.user.repository.models", ModuleKind::Module,
     vesk_core::authentication::user::repository::models::exec},
    {"vesk_core.authentication.user.repository.sqlalchemy", ModuleKind::Package,
     vesk_core::authentication::user::repository::sqlalchemy::exec},
    {"vesk_core.authentication.user.repository.sqlalchemy.models", ModuleKind::Module,
     vesk_core::authentication::user::repository::sqlalchemy::models::exec},
    {"vesk_core.authentication.user.repository.sqlalchemy.repository", ModuleKind::Module,
     vesk_core::authentication::user::repository::sqlalchemy::repository::exec},
    {"vesk_core.authentication.user.service", ModuleKind::Package, vesk_core::authentication::user::service::exec},
    {"vesk_core.authentication.user.service.authentication_service", ModuleKind::Module,
     vesk_core::authentication::user::service::authentication_service::exec},
    {"vesk_core.authentication.user.service.create_user_service", ModuleKind::Module,
     vesk_core::authentication::user::service::create_user_service::exec},
    {"vesk_core.authentication.user.service.get_user_service", ModuleKind::Module,
     vesk_core::authentication::user::service::get_user_service::exec},
    {"vesk_core.exception", ModuleKind::Package, vesk_core::exception::exec},
    {"vesk_core.exception.base", ModuleKind::Module, vesk_core::exception::base::exec},
    {"vesk_core.helpers", ModuleKind::Package, vesk_core::helpers::exec},
    {"vesk_core.helpers.cache", ModuleKind::Package, vesk_core::helpers::cache::exec},
    {"vesk_core.helpers.cache.interface", ModuleKind::Module, vesk_core::helpers::cache::interface::exec},
    {"vesk_core.helpers.cache.redis", ModuleKind::Module, vesk_core::helpers::cache::redis::exec},
    {"vesk_core.helpers.json", ModuleKind::Module, vesk_core::helpers::json::exec},
    {"vesk_core.logger", ModuleKind::Package, vesk_core::logger::exec},
    {"vesk_core.logger.ner_pii_logger_handler", ModuleKind::Module,
     vesk_core::logger::ner_pii_logger_handler::exec},
    {"vesk_core.logger.regex_pii_logger_handler", ModuleKind::Module,
     vesk_core::logger::regex_pii_logger_handler::exec},
    {"vesk_core.plugin", ModuleKind::Package, vesk_core::plugin::exec},
    {"vesk_core.plugin.handler", ModuleKind::Module, vesk_core::plugin::handler::exec},
    {"vesk_core.plugin.manager", ModuleKind::Module, vesk_core::plugin::manager::exec},
    {"vesk_core.plugin.plugin", ModuleKind::Module, vesk_core::plugin::plugin::exec},
    {"vesk_core.plugin.registry", ModuleKind::Module, vesk_core::plugin::registry::exec},
    {"vesk_core.services", ModuleKind::Package, vesk_core::services::exec},
    {"vesk_core.services.config", ModuleKind::Module, vesk_core::services::config::exec},
    {"vesk_core.telemetry", ModuleKind::Package, vesk_core::telemetry::exec},
    {"vesk_core.telemetry.initializer", ModuleKind::Module, vesk_core::telemetry::initializer::exec},
    {"vesk_core.telemetry.opentelemetry", ModuleKind::Package, vesk_core::telemetry::opentelemetry::exec},
    {"vesk_core.telemetry.opentelemetry.initializer", ModuleKind::Module,
     vesk_core::telemetry::opentelemetry::initializer::exec},
    {"vesk_core.telemetry.opentelemetry.instrument", ModuleKind::Package,
     vesk_core::telemetry::opentelemetry::instrument::exec},
    {"vesk_core.telemetry.opentelemetry.instrument.functions", ModuleKind::Module,
     vesk_core::telemetry::opentelemetry::instrument::functions::exec},
    {"vesk_core.telemetry.sentry", ModuleKind::Package, vesk_core::telemetry::sentry::exec},
    {"vesk_core.telemetry.sentry.initializer", ModuleKind::Module, vesk_core::telemetry::sentry::initializer::exec},
};

// Python runs this through the Py_mod_exec slot below, once it has created the vesk_core module
// object from root_def; module is that new object. The whole package tree goes to
// vrt::install_package in one call, as the table plus its length. Its int result goes straight
// back to the interpreter, which under the Py_mod_exec convention reads 0 as success and -1, with
// an exception set, as failure, making the import of vesk_core raise. The table starts with the
// root package and lists every package ahead of the entries beneath it.
int exec_root(PyObject* module) {
    // The entry count is the whole array's byte size divided by one entry's size, worked out at
    // compile time: an array of N entries of s bytes each has size N times s, and dividing by s
    // gives N. It follows the table as entries are added or removed, so no separate count has to
    // be kept in step. It gives the count only because kModules is an array in this scope and not
    // a pointer.
    return vrt::install_package(module, kModules, sizeof(kModules) / sizeof(kModules[0]));
}

// This is the slot list for multi-phase initialisation, and its only slot is Py_mod_exec. With no
// Py_mod_create slot, Python makes a plain module object itself and then calls exec_root on it.
// The function pointer is cast to void* because each slot's value field has that type; CPython
// casts it back to an exec function taking the module and returning int, which matches exec_root's
// signature. The {0, nullptr} entry ends the list: CPython walks the slots until it meets a zero
// slot id, so without it the walk would run past the array.
PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_root)},
    {0, nullptr},
};

// The fields are given in positional order: the required head, the name vesk_core, no docstring,
// m_size 0, no method table, the slot list, and no traverse, clear or free functions. An m_size of
// 0 asks for no per-module state memory, and nothing here keeps per-module state. Because m_slots
// is set, Python uses this definition for multi-phase initialisation rather than returning a
// finished module from the init function. Python keeps a pointer to this object after
// initialisation, which its static storage duration allows.
PyModuleDef root_def = {
    PyModuleDef_HEAD_INIT,
    "vesk_core",
    nullptr,
    0,
    nullptr,
    root_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// This is the symbol Python looks up in the extension: the name PyInit_ followed by the module
// name, so renaming the package means renaming this function. extern "C" keeps the name unmangled.
// PyModuleDef_Init does not build the module; it readies root_def and returns it as an object,
// which tells Python to take the multi-phase path. Python then creates the module from root_def
// and runs its Py_mod_exec slot, exec_root, which installs the package tree.
extern "C" PyMODINIT_FUNC PyInit_vesk_core(void) { return PyModuleDef_Init(&root_def); }
