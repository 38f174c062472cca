// vesk_core.authentication.provider: `init_auth_services`, the factory that
// wires the authentication kit. One call opens a data store on the settings'
// database URL, sets up or migrates the schema, builds the four SQL
// repositories on that one store and the ten services on them, and hands the
// services to `set_services`. Nothing is caught: when a step fails, the
// service slots keep what they held.
#include "runtime/runtime.h"

namespace vesk_core::authentication::provider {

// Docstring of init_auth_services, passed as .doc when exec defines the function.
static const char* const kInitAuthServicesDoc = R"(Initialize the authentication services.

    Args:
        settings (AuthenticationDbSettings): The authentication settings
    )";

// def init_auth_services(settings: AuthenticationDbSettings) -> None
static py::object init_auth_services(vrt::Args& a, py::handle settings) {
    // SQLAlchemySQLDataStore(engine_or_url=settings.database_authentication_url): the class first
    py::object data_store_class = a.global(VRT_ID(SQLAlchemySQLDataStore));
    // The settings object only needs a database_authentication_url attribute; the store is opened
    // on that URL through the engine_or_url keyword.
    py::object url = vrt::getattr(settings, VRT_ID(database_authentication_url));
    py::object data_store = vrt::call_kw(data_store_class, {}, {{"engine_or_url", url}});
    // Schema setup runs on this store before any repository or service is built.
    vrt::call(a.global(VRT_ID(initialize_authentication_db)), {data_store});

    // All four repositories are built on the one data_store. The integration repository keeps
    // data_store.db as the source of its sessions.
    py::object client_repository = vrt::call(a.global(VRT_ID(SqlAlchemyClientRepository)), {data_store});
    py::object user_repository = vrt::call(a.global(VRT_ID(SqlAlchemyUserRepository)), {data_store});
    py::object token_repository = vrt::call(a.global(VRT_ID(SqlAlchemyTokenRepository)), {data_store});
    py::object integration_repository =
        vrt::call(a.global(VRT_ID(SqlAlchemyThirdPartyIntegrationRepository)), {data_store});

    // Services are built after the repositories, in dependency order. client_aware_service comes
    // before the token and user services that take it, and third_party_integration_service comes
    // before get_user_service.
    py::object create_client_service = vrt::call(a.global(VRT_ID(CreateClientService)), {client_repository});
    py::object client_aware_service = vrt::call(a.global(VRT_ID(ClientAwareService)), {client_repository});
    py::object verify_client_service = vrt::call(a.global(VRT_ID(VerifyClientService)), {client_repository});
    py::object third_party_integration_service =
        vrt::call(a.global(VRT_ID(ThirdPartyIntegrationService)), {integration_repository});
    py::object create_token_service = vrt::call(a.global(VRT_ID(CreateTokenService)), {token_repository});
    // The verify, revoke, get-user and create-user services all share this one
    // client_aware_service instance.
    py::object verify_token_service =
        vrt::call(a.global(VRT_ID(VerifyTokenService)), {token_repository, client_aware_service});
    py::object revoke_token_service =
        vrt::call(a.global(VRT_ID(RevokeTokenService)), {token_repository, client_aware_service});
    py::object get_user_service = vrt::call(a.global(VRT_ID(GetUserService)),
                                            {user_repository, client_aware_service, third_party_integration_service});
    py::object create_user_service =
        vrt::call(a.global(VRT_ID(CreateUserService)), {user_repository, client_aware_service});
    // Built last because it takes create_token_service and get_user_service, and get_user_service
    // itself needs the integration service.
    py::object authenticate_user_service =
        vrt::call(a.global(VRT_ID(AuthenticateUserService)), {create_token_service, get_user_service});

    // In slot order.
    py::dict services;
    // Each key is a service name handed to set_services; the dict keeps insertion order.
    services["create_client_service"] = create_client_service;
    services["client_aware_service"] = client_aware_service;
    services["verify_client_service"] = verify_client_service;
    services["create_user_service"] = create_user_service;
    services["get_user_service"] = get_user_service;
    services["authenticate_user_service"] = authenticate_user_service;
    services["create_token_service"] = create_token_service;
    services["verify_token_service"] = verify_token_service;
    services["revoke_token_service"] = revoke_token_service;
    services["third_party_integration_service"] = third_party_integration_service;
    // set_services receives one dict holding all ten services, and it is called only after every
    // constructor above has returned.
    vrt::call(a.global(VRT_ID(set_services)), {services});
    return py::none();
}

void exec(vrt::Module& m) {
    m.doc("Provider of the authentication services.");
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    // initialize_authentication_db is imported with the data store class; init_auth_services calls
    // both through the module globals.
    m.from_import("vesk_core.authentication.database", {"SQLAlchemySQLDataStore", "initialize_authentication_db"});
    m.from_import("vesk_core.authentication.client.repository.sqlalchemy.repository", {"SqlAlchemyClientRepository"});
    m.from_import("vesk_core.authentication.plugin.repository.sqlalchemy.repository",
                  {"SqlAlchemyThirdPartyIntegrationRepository"});
    m.from_import("vesk_core.authentication.user.repository.sqlalchemy.repository", {"SqlAlchemyUserRepository"});
    m.from_import("vesk_core.authentication.token.repository.sqlalchemy.repository", {"SqlAlchemyTokenRepository"});
    m.from_import("vesk_core.authentication.client.service",
                  {"ClientAwareService", "CreateClientService", "VerifyClientService"});
    m.from_import("vesk_core.authentication.plugin.service", {"ThirdPartyIntegrationService"});
    m.from_import("vesk_core.authentication.token.service",
                  {"CreateTokenService", "RevokeTokenService", "VerifyTokenService"});
    m.from_import("vesk_core.authentication.user.service",
                  {"AuthenticateUserService", "CreateUserService", "GetUserService"});
    // set_services comes from vesk_core.authentication.service, which holds the service slots.
    m.from_import("vesk_core.authentication.service", {"set_services"});

    // Registered as a module-level function with one parameter, settings, annotated
    // AuthenticationDbSettings, and a return of None.
    m.def({.qualname = "init_auth_services",
           .params = {vrt::arg("settings", m.get("AuthenticationDbSettings"))},
           .returns = py::none(),
           .body = init_auth_services,
           .doc = kInitAuthServicesDoc});
}

}  // namespace vesk_core::authentication::provider
