#pragma once
// Windows only: the current user's system certificate stores, for tests that run in a throwaway Wine prefix.

#include <string>

namespace corvane::testing {

// Adds or removes a PEM certificate in one of the current user's system stores (L"ROOT", L"CA"). False when
// the certificate cannot be read or Windows refuses.
bool add_to_user_store(const std::string& pem, const wchar_t* store_name);
bool remove_from_user_store(const std::string& pem, const wchar_t* store_name);

}  // namespace corvane::testing
