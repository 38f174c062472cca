// The docstrings that the abstract token store and its SQL implementation
// share, word for word.
#pragma once

namespace vesk_core::authentication::token::repository::docstrings {

inline constexpr const char* kRevokeTokenDoc = R"(Revoke a stored token.

        Args:
            client_id (UUID): The client ID.
            user_id (UUID): The user ID.
            token_id (UUID): The token ID (jti).

        Returns:
            bool: True if token was found and revoked, False otherwise.
        )";

}  // namespace vesk_core::authentication::token::repository::docstrings
