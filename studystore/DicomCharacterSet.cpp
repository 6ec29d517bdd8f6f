#include "studystore/DicomCharacterSet.h"

#include <cstring>

#include "platform/Utf8.h"

namespace {

// What one of the two code elements currently holds.
enum class CodeSet {
    None,      // nothing designated (G1 of a pure ASCII set)
    ASCII,     // ISO-IR 6
    Romaji,    // JIS X 0201 Roman (ISO-IR 14): ASCII but for yen sign and overline
    Katakana,  // JIS X 0201 Katakana (ISO-IR 13), half-width, in G1
    JISX0208,  // ISO-IR 87, two bytes in G0
    JISX0212,  // ISO-IR 159, two bytes in G0
    KSX1001,   // ISO-IR 149, two bytes in G1
    GB2312,    // ISO-IR 58, two bytes in G1
    Single,    // an ISO 8859 upper half in G1 (its iconv name kept apart)
};

struct Designation {
    CodeSet set = CodeSet::None;
    const char* iconvName = nullptr;  // for Single
};

struct Term {
    const char* name;
    bool codeExtensions;  // an "ISO 2022 ..." term
    Designation g0;       // designated at the start of a value (None: keep ASCII)
    Designation g1;
};

// Every defined term this decoder knows. The single-byte terms without code extensions are also
// accepted as the first of several terms, as real files write "ISO_IR 100\ISO 2022 IR 87".
constexpr Term kTerms[] = {
    {"", false, {}, {}},
    {"ISO_IR 6", false, {}, {}},
    {"ISO 2022 IR 6", true, {}, {}},
    {"ISO_IR 100", false, {}, {CodeSet::Single, "ISO-8859-1"}},
    {"ISO 2022 IR 100", true, {}, {CodeSet::Single, "ISO-8859-1"}},
    {"ISO_IR 101", false, {}, {CodeSet::Single, "ISO-8859-2"}},
    {"ISO 2022 IR 101", true, {}, {CodeSet::Single, "ISO-8859-2"}},
    {"ISO_IR 109", false, {}, {CodeSet::Single, "ISO-8859-3"}},
    {"ISO 2022 IR 109", true, {}, {CodeSet::Single, "ISO-8859-3"}},
    {"ISO_IR 110", false, {}, {CodeSet::Single, "ISO-8859-4"}},
    {"ISO 2022 IR 110", true, {}, {CodeSet::Single, "ISO-8859-4"}},
    {"ISO_IR 144", false, {}, {CodeSet::Single, "ISO-8859-5"}},
    {"ISO 2022 IR 144", true, {}, {CodeSet::Single, "ISO-8859-5"}},
    {"ISO_IR 127", false, {}, {CodeSet::Single, "ISO-8859-6"}},
    {"ISO 2022 IR 127", true, {}, {CodeSet::Single, "ISO-8859-6"}},
    {"ISO_IR 126", false, {}, {CodeSet::Single, "ISO-8859-7"}},
    {"ISO 2022 IR 126", true, {}, {CodeSet::Single, "ISO-8859-7"}},
    {"ISO_IR 138", false, {}, {CodeSet::Single, "ISO-8859-8"}},
    {"ISO 2022 IR 138", true, {}, {CodeSet::Single, "ISO-8859-8"}},
    {"ISO_IR 148", false, {}, {CodeSet::Single, "ISO-8859-9"}},
    {"ISO 2022 IR 148", true, {}, {CodeSet::Single, "ISO-8859-9"}},
    {"ISO_IR 203", false, {}, {CodeSet::Single, "ISO-8859-15"}},
    {"ISO 2022 IR 203", true, {}, {CodeSet::Single, "ISO-8859-15"}},
    {"ISO_IR 166", false, {}, {CodeSet::Single, "TIS-620"}},
    {"ISO 2022 IR 166", true, {}, {CodeSet::Single, "TIS-620"}},
    {"ISO_IR 13", false, {CodeSet::Romaji}, {CodeSet::Katakana}},
    {"ISO 2022 IR 13", true, {CodeSet::Romaji}, {CodeSet::Katakana}},
    {"ISO 2022 IR 87", true, {}, {}},
    {"ISO 2022 IR 159", true, {}, {}},
    {"ISO 2022 IR 149", true, {}, {}},
    {"ISO 2022 IR 58", true, {}, {}},
};

const Term* findTerm(const std::string& name) {
    for (const Term& term : kTerms) {
        if (name == term.name) return &term;
    }
    return nullptr;
}

// The escape sequences of DICOM's code extensions (bytes after ESC) and what they designate.
struct Escape {
    const char* bytes;
    bool toG1;
    Designation designation;
};

constexpr Escape kEscapes[] = {
    {"(B", false, {CodeSet::ASCII}},
    {"(J", false, {CodeSet::Romaji}},
    {")I", true, {CodeSet::Katakana}},
    {"$B", false, {CodeSet::JISX0208}},
    {"$(D", false, {CodeSet::JISX0212}},
    {"$)C", true, {CodeSet::KSX1001}},
    {"$)A", true, {CodeSet::GB2312}},
    {"-A", true, {CodeSet::Single, "ISO-8859-1"}},
    {"-B", true, {CodeSet::Single, "ISO-8859-2"}},
    {"-C", true, {CodeSet::Single, "ISO-8859-3"}},
    {"-D", true, {CodeSet::Single, "ISO-8859-4"}},
    {"-L", true, {CodeSet::Single, "ISO-8859-5"}},
    {"-G", true, {CodeSet::Single, "ISO-8859-6"}},
    {"-F", true, {CodeSet::Single, "ISO-8859-7"}},
    {"-H", true, {CodeSet::Single, "ISO-8859-8"}},
    {"-M", true, {CodeSet::Single, "ISO-8859-9"}},
    {"-b", true, {CodeSet::Single, "ISO-8859-15"}},
    {"-T", true, {CodeSet::Single, "TIS-620"}},
};

// The decoder's state over one value: the current designations and the bytes of the run in one
// iconv set that waits for conversion.
class Decoder {
public:
    Decoder(Designation initialG0, Designation initialG1) : initialG0_(initialG0), initialG1_(initialG1) { reset(); }

    bool decode(std::string_view bytes, bool personName, std::string& out) {
        for (size_t i = 0; i < bytes.size();) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if (byte == 0x1B) {
                const Escape* escape = matchEscape(bytes.substr(i + 1));
                if (!escape || !flush(out)) return false;
                (escape->toG1 ? g1_ : g0_) = escape->designation;
                i += 1 + std::strlen(escape->bytes);
                continue;
            }
            // Delimiters return to the initial sets (value separators; in names also the
            // component and group separators); line and page breaks and tabs in text too.
            const bool delimiter = byte == '\\' || byte == '\r' || byte == '\n' || byte == '\f' || byte == '\t' ||
                                   (personName && (byte == '^' || byte == '='));
            if (delimiter && g0_.set != CodeSet::JISX0208 && g0_.set != CodeSet::JISX0212) {
                if (!flush(out)) return false;
                out += static_cast<char>(byte);
                reset();
                ++i;
                continue;
            }
            if (byte < 0x80) {
                if (!takeG0(bytes, i, out)) return false;
            } else if (!takeG1(bytes, i, out)) {
                return false;
            }
        }
        return flush(out);
    }

private:
    void reset() {
        g0_ = initialG0_.set == CodeSet::None ? Designation{CodeSet::ASCII} : initialG0_;
        g1_ = initialG1_;
    }

    static const Escape* matchEscape(std::string_view rest) {
        for (const Escape& escape : kEscapes) {
            if (rest.substr(0, std::strlen(escape.bytes)) == escape.bytes) return &escape;
        }
        return nullptr;
    }

    // Queues bytes for iconv set name, converting what was queued for another set first.
    bool queue(const char* name, std::string_view bytes, std::string& out) {
        if (pendingSet_ && std::strcmp(pendingSet_, name) != 0 && !flush(out)) return false;
        pendingSet_ = name;
        pending_.append(bytes);
        return true;
    }

    bool flush(std::string& out) {
        if (!pendingSet_) return true;
        const std::optional<std::string> converted = convertToUTF8(pending_, pendingSet_);
        pendingSet_ = nullptr;
        pending_.clear();
        if (!converted) return false;
        out += *converted;
        return true;
    }

    bool takeG0(std::string_view bytes, size_t& i, std::string& out) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if ((g0_.set == CodeSet::JISX0208 || g0_.set == CodeSet::JISX0212) && byte >= 0x21 && byte <= 0x7E) {
            if (i + 1 >= bytes.size()) return false;
            // EUC-JP writes JIS X 0208 with both high bits set, JIS X 0212 after SS3 (0x8F).
            std::string euc;
            if (g0_.set == CodeSet::JISX0212) euc += '\x8F';
            euc += static_cast<char>(byte | 0x80);
            euc += static_cast<char>(static_cast<unsigned char>(bytes[i + 1]) | 0x80);
            i += 2;
            return queue("EUC-JP", euc, out);
        }
        if (!flush(out)) return false;
        if (g0_.set == CodeSet::Romaji && byte == 0x5C) {
            appendUTF8(out, 0x00A5);  // yen sign
        } else if (g0_.set == CodeSet::Romaji && byte == 0x7E) {
            appendUTF8(out, 0x203E);  // overline
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
        return true;
    }

    bool takeG1(std::string_view bytes, size_t& i, std::string& out) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (g1_.set) {
            case CodeSet::Katakana:
                if (byte < 0xA1 || byte > 0xDF || !flush(out)) return false;
                appendUTF8(out, 0xFF61 + (byte - 0xA1));
                ++i;
                return true;
            case CodeSet::KSX1001:
            case CodeSet::GB2312:
                if (i + 1 >= bytes.size()) return false;
                i += 2;
                return queue(g1_.set == CodeSet::KSX1001 ? "EUC-KR" : "GB2312", bytes.substr(i - 2, 2), out);
            case CodeSet::Single: ++i; return queue(g1_.iconvName, bytes.substr(i - 1, 1), out);
            default: return false;  // a byte above 0x7F with nothing designated to G1
        }
    }

    Designation initialG0_;
    Designation initialG1_;
    Designation g0_;
    Designation g1_;
    const char* pendingSet_ = nullptr;
    std::string pending_;
};

std::string trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> characterSetTerms(std::string_view specificCharacterSet) {
    std::vector<std::string> terms;
    size_t start = 0;
    for (;;) {
        const size_t slash = specificCharacterSet.find('\\', start);
        terms.push_back(
            trimmed(specificCharacterSet.substr(start, slash == std::string_view::npos ? slash : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return terms;
}

std::optional<std::string> decodeDicomText(std::string_view bytes, const std::vector<std::string>& terms,
                                           bool personName) {
    const Term* first = findTerm(terms.empty() ? std::string() : terms.front());
    if (!first) return std::nullopt;
    bool extended = terms.size() > 1 || first->codeExtensions;
    for (size_t k = 1; k < terms.size(); ++k) {
        const Term* term = findTerm(terms[k]);
        if (!term || (!term->codeExtensions && !terms[k].empty())) return std::nullopt;
    }
    // Without code extensions an escape byte is no escape; leave such text to the caller.
    if (!extended && bytes.find('\x1B') != std::string_view::npos) return std::nullopt;
    std::string out;
    Decoder decoder(first->g0, first->g1);
    if (!decoder.decode(bytes, personName, out)) return std::nullopt;
    return out;
}
