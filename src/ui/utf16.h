#pragma once
// Windows only: the program keeps texts as UTF-8 and converts at the Win32 calls, which take UTF-16.

#include <string>

namespace corvane {

std::wstring to_utf16(const std::string& utf8);
std::string to_utf8(const std::wstring& utf16);

}  // namespace corvane
