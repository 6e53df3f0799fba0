#pragma once

// Header-only: a UI password the tests know, stored as the service stores it but with ten rounds of
// derivation, so that a login costs a test nothing.

#include "web/UiAuth.h"

#include <fstream>
#include <string>

namespace vantorel::test {

// Writes the password file at `path` for `password` and loads it.
inline void loadUiPassword(const std::string& path, const std::string& password) {
    const std::string salt = "0123456789abcdef0123456789abcdef";
    std::ofstream(path) << "pbkdf2$10$" << salt << "$" << UiAuth::derive(password, salt, 10);
    UiAuth::load(path);
}

} // namespace vantorel::test
