#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Decoding of DICOM text in the character sets that DCMTK cannot convert where its conversion rests
// on the C library's iconv: the ISO 2022 code extensions ("ISO 2022 IR 87", "ISO 2022 IR 149", a
// single-byte set combined with them, ...), where escape sequences switch sets within one value. Each
// run of bytes in one set is converted with iconv (EUC-JP, EUC-KR, GB2312, ISO 8859-n); ASCII and
// JIS X 0201 are mapped directly.

// The defined terms of a Specific Character Set (0008,0005) value, split at "\" and trimmed; an
// empty first term is the default repertoire.
std::vector<std::string> characterSetTerms(std::string_view specificCharacterSet);

// bytes as UTF-8, decoded under terms (from characterSetTerms). personName: "^" and "=" also return
// to the initial sets, as they do in person names. Nothing when a term is unknown or bytes do not
// decode.
std::optional<std::string> decodeDicomText(std::string_view bytes, const std::vector<std::string>& terms,
                                           bool personName);
