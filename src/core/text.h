#pragma once
// Text helpers for messages, identifiers and user input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nx7::core {

// The text double-quoted with escapes (\n, \r, \t, \", \\, \xNN for bad bytes and
// control characters, \uNNNN for other non-printing characters), as a %q in messages.
std::string Quote(std::string_view s);
// ASCII blanks (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view TrimSpace(std::string_view s);
// ASCII letters in lower or upper case; other bytes unchanged (so offsets stay the same).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// A serial number in the form the program compares and files it under: blanks
// trimmed, letters in upper case (panels and modules do not agree on either).
std::string SerialKey(std::string_view serial);
// a and b are the same serial number (as SerialKey).
bool SameSerial(std::string_view a, std::string_view b);
// True when s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUTF8(std::string_view s);
// s with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD: how bytes from outside (a panel, a file) become text of a record.
std::string ValidText(std::string_view s);
// At most n bytes of s, never splitting a UTF-8 sequence.
std::string Utf8Prefix(std::string_view s, size_t n);
// The lines of a report: carriage returns dropped, split at line feeds, blanks
// trimmed, empty lines left out.
std::vector<std::string> TrimmedLines(std::string_view text);
// Code points in s (a malformed byte counts as one).
size_t RuneCount(std::string_view s);
// s holds a C0 or C1 control character.
bool HasControl(std::string_view s);

}  // namespace nx7::core
