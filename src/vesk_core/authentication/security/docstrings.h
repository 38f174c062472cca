// Docstrings shared by the password-hashing interface (hash.cpp) and its
// Argon2id implementation (argon2.cpp): both classes document the same two
// operations in the same words.
#pragma once

namespace vesk_core::authentication::security {

inline constexpr const char* kHashDoc = R"(Hash a password.

        Args:
            password (str): The password to hash.

        Returns:
            str: The hashed password.
        )";

inline constexpr const char* kVerifyDoc = R"(Verify a password against a hashed password.

        Args:
            password (str): The password to verify.
            hashed_password (str): The hashed password to verify against.

        Returns:
            bool: True if the password is correct, False otherwise.
        )";

}  // namespace vesk_core::authentication::security
