// SPDX-License-Identifier: MIT
#include "platform/CodePage.h"

#include <iconv.h>
#include <langinfo.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace plat {
namespace {

std::mutex g_mutex;
std::string g_fixedCharset;
std::atomic<unsigned> g_generation{0};

bool IsUtf8(const std::string& charset) {
    return charset == "UTF-8" || charset == "utf-8" || charset == "UTF8" || charset == "utf8";
}

// U+E0000..U+E007F as a surrogate pair.
bool IsTagCharacter(char16_t high, char16_t low) {
    return high == 0xDB40 && low >= 0xDC00 && low <= 0xDC7F;
}

// iconv descriptors are not shareable between threads; each thread keeps its
// own pair, reopened when the code page changes.
class Converter {
public:
    ~Converter() { Close(); }

    iconv_t ToAnsi() {
        Refresh();
        return m_toAnsi;
    }
    iconv_t FromAnsi() {
        Refresh();
        return m_fromAnsi;
    }
    const std::string& Charset() {
        Refresh();
        return m_charset;
    }
    // Whether converting to the code page swallows a tag character.
    bool DropsTags() {
        Refresh();
        return m_dropsTags;
    }

private:
    void Refresh() {
        const unsigned generation = g_generation.load(std::memory_order_acquire);
        if (m_open && generation == m_generation) {
            return;
        }
        Close();
        m_charset = AnsiCodePage();
        m_toAnsi = iconv_open(m_charset.c_str(), "UTF-16LE");
        m_fromAnsi = iconv_open("UTF-16LE", m_charset.c_str());
        m_dropsTags = m_toAnsi != reinterpret_cast<iconv_t>(-1) && SwallowsTag(m_toAnsi);
        m_generation = generation;
        m_open = true;
    }
    void Close() {
        if (m_toAnsi != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(m_toAnsi);
        }
        if (m_fromAnsi != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(m_fromAnsi);
        }
        m_toAnsi = m_fromAnsi = reinterpret_cast<iconv_t>(-1);
        m_open = false;
    }

    static bool SwallowsTag(iconv_t cd) {
        char16_t tag[] = {0xDB40, 0xDC01};
        char* in = reinterpret_cast<char*>(tag);
        std::size_t inLeft = sizeof(tag);
        char buffer[16];
        char* out = buffer;
        std::size_t outLeft = sizeof(buffer);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return rc != static_cast<std::size_t>(-1) && inLeft == 0 && out == buffer;
    }

    bool m_open = false;
    bool m_dropsTags = false;
    unsigned m_generation = 0;
    std::string m_charset;
    iconv_t m_toAnsi = reinterpret_cast<iconv_t>(-1);
    iconv_t m_fromAnsi = reinterpret_cast<iconv_t>(-1);
};

thread_local Converter g_converter;

// Without a converter: ASCII passes, everything else becomes `replacement`.
template <typename To, typename From>
std::basic_string<To> AsciiOnly(std::basic_string_view<From> text, To replacement) {
    std::basic_string<To> out;
    for (From c : text) {
        const auto unit = static_cast<std::make_unsigned_t<From>>(c);
        out.push_back(unit < 0x80 ? static_cast<To>(unit) : replacement);
    }
    return out;
}

// Converts text through cd in runs. Where a unit cannot be converted it
// appends `replacement` and passes skip(at, errno) input units; 0 ends.
template <typename To, typename From, typename Skip>
void ConvertRuns(iconv_t cd, std::basic_string_view<From> text, std::basic_string<To>& out,
                 To replacement, Skip skip) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::size_t i = 0;
    To buffer[256];
    while (i < text.size()) {
        char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data() + i));
        std::size_t inLeft = (text.size() - i) * sizeof(From);
        char* outPtr = reinterpret_cast<char*>(buffer);
        std::size_t outLeft = sizeof(buffer);
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer,
                   static_cast<std::size_t>(outPtr - reinterpret_cast<char*>(buffer)) / sizeof(To));
        i = text.size() - inLeft / sizeof(From);
        if (rc != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            continue;
        }
        const int error = errno;
        out.push_back(replacement);
        const std::size_t skipped = skip(i, error);
        if (skipped == 0) {
            break;
        }
        i += skipped;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

} // namespace

std::string AnsiCodePage() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_fixedCharset.empty()) {
            return g_fixedCharset;
        }
    }
    // A locale that names plain ASCII is what a process started without any
    // locale (a service, env -i, a minimal container) gets: it would turn
    // every other character into '?'. Text is UTF-8 then.
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset ? codeset : "";
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII") {
        return "UTF-8";
    }
    return name;
}

bool SetAnsiCodePage(const std::string& charset) {
    if (!charset.empty()) {
        iconv_t probe = iconv_open(charset.c_str(), "UTF-16LE");
        if (probe == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        iconv_close(probe);
    }
    {
        std::lock_guard lock(g_mutex);
        g_fixedCharset = charset;
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

std::string WideToAnsiBytes(std::u16string_view text) {
    std::string out;
    if (text.empty()) {
        return out;
    }
    iconv_t cd = g_converter.ToAnsi();
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return AsciiOnly(text, '?');
    }
    // glibc's iconv drops the tag characters silently where the code page
    // lacks them; they go in as the '?' they become.
    std::u16string withoutTags;
    if (g_converter.DropsTags()) {
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (IsTagCharacter(text[i], text[i + 1])) {
                if (withoutTags.empty()) {
                    withoutTags.assign(text);
                }
                withoutTags[i] = withoutTags[i + 1] = u'?';
                ++i;
            }
        }
        if (!withoutTags.empty()) {
            text = withoutTags;
        }
    }
    // EILSEQ (not representable, lone surrogate) or EINVAL (cut surrogate
    // pair): one '?' per UTF-16 unit, as Windows converts to a code page
    // unit by unit, so a character beyond the BMP becomes two.
    ConvertRuns(cd, text, out, '?', [](std::size_t, int) -> std::size_t { return 1; });
    // Flush any shift state of stateful encodings.
    char buffer[256];
    char* outPtr = buffer;
    std::size_t outLeft = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    return out;
}

std::u16string AnsiBytesToWide(std::string_view bytes) {
    std::u16string out;
    if (bytes.empty()) {
        return out;
    }
    iconv_t cd = g_converter.FromAnsi();
    const char16_t replacement = IsUtf8(g_converter.Charset()) ? u'\uFFFD' : u'?';
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return AsciiOnly(bytes, replacement);
    }
    // EILSEQ: an invalid byte, skipped; EINVAL: a character cut off at the end.
    ConvertRuns(cd, bytes, out, replacement,
                [](std::size_t, int error) -> std::size_t { return error == EINVAL ? 0 : 1; });
    return out;
}

} // namespace plat
