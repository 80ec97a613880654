#pragma once

// Small text jobs that the sender, the relay, the tests and the benchmarks all need, written once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Percent-encodes everything but the unreserved characters, so a value can never add to or end the query or
// path it is put in.
std::string percent_encode(std::string_view text);

// Percent-decoding of a query component (`+` is a space) or a path segment (`+` is itself). Empty on a
// malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The value of one hexadecimal digit, either case; -1 for anything else.
int hex_value(char c);

// Each byte as two lowercase hex digits, and back. Decoding takes only what encoding writes (lowercase, even
// length, not empty), so that one text has exactly one encoded form.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);

// Without leading and trailing ASCII white space (space, tab, line breaks, vertical tab, form feed).
std::string trim(std::string_view text);

// The parts of a `separator`-separated list, each trimmed; empty parts are left out.
std::vector<std::string> split_list(std::string_view list, char separator = ',');

}  // namespace corvane
