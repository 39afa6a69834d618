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

    bool m_open = false;
    unsigned m_generation = 0;
    std::string m_charset;
    iconv_t m_toAnsi = reinterpret_cast<iconv_t>(-1);
    iconv_t m_fromAnsi = reinterpret_cast<iconv_t>(-1);
};

thread_local Converter g_converter;

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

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
    // EILSEQ (not representable, lone surrogate) or EINVAL (cut surrogate
    // pair): one '?' for the whole character.
    ConvertRuns(cd, text, out, '?', [&text](std::size_t at, int) -> std::size_t {
        const bool pair =
            at + 1 < text.size() && IsHighSurrogate(text[at]) && IsLowSurrogate(text[at + 1]);
        return pair ? 2 : 1;
    });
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
