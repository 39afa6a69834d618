#include "platform/CodePage.h"

#include <iconv.h>
#include <langinfo.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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
        if (m_open && generation == m_generation)
            return;
        Close();
        m_charset = AnsiCodePage();
        m_toAnsi = iconv_open(m_charset.c_str(), "UTF-16LE");
        m_fromAnsi = iconv_open("UTF-16LE", m_charset.c_str());
        m_generation = generation;
        m_open = true;
    }
    void Close() {
        if (m_toAnsi != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_toAnsi);
        if (m_fromAnsi != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_fromAnsi);
        m_toAnsi = m_fromAnsi = reinterpret_cast<iconv_t>(-1);
        m_open = false;
    }

    bool m_open = false;
    unsigned m_generation = 0;
    std::string m_charset;
    iconv_t m_toAnsi = reinterpret_cast<iconv_t>(-1);
    iconv_t m_fromAnsi = reinterpret_cast<iconv_t>(-1);
};

thread_local Converter t_converter;

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

std::string AnsiCodePage() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_fixedCharset.empty())
            return g_fixedCharset;
    }
    // A locale that names plain ASCII is what a process started without any
    // locale (a service, env -i, a minimal container) gets: it would turn
    // every other character into '?'. Text is UTF-8 then.
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset ? codeset : "";
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
        return "UTF-8";
    return name;
}

bool SetAnsiCodePage(const std::string& charset) {
    if (!charset.empty()) {
        iconv_t probe = iconv_open(charset.c_str(), "UTF-16LE");
        if (probe == reinterpret_cast<iconv_t>(-1))
            return false;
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
    if (text.empty())
        return out;
    iconv_t cd = t_converter.ToAnsi();
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter: keep ASCII, replace the rest.
        for (char16_t c : text)
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::size_t i = 0;
    char buffer[256];
    while (i < text.size()) {
        // Convert runs; on a character the code page lacks, emit '?' and skip it.
        const char16_t* begin = text.data() + i;
        char* in = const_cast<char*>(reinterpret_cast<const char*>(begin));
        std::size_t inLeft = (text.size() - i) * sizeof(char16_t);
        char* outPtr = buffer;
        std::size_t outLeft = sizeof(buffer);
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        i = text.size() - inLeft / sizeof(char16_t);
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ (not representable, lone surrogate) or EINVAL (cut surrogate pair).
        out.push_back('?');
        const bool pair =
            i + 1 < text.size() && IsHighSurrogate(text[i]) && IsLowSurrogate(text[i + 1]);
        i += pair ? 2 : 1;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state of stateful encodings.
    char* outPtr = buffer;
    std::size_t outLeft = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    return out;
}

std::u16string AnsiBytesToWide(std::string_view bytes) {
    std::u16string out;
    if (bytes.empty())
        return out;
    iconv_t cd = t_converter.FromAnsi();
    const char16_t replacement = IsUtf8(t_converter.Charset()) ? u'\uFFFD' : u'?';
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (char c : bytes)
            out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c)
                                                               : replacement);
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::size_t i = 0;
    char16_t buffer[256];
    while (i < bytes.size()) {
        char* in = const_cast<char*>(bytes.data() + i);
        std::size_t inLeft = bytes.size() - i;
        char* outPtr = reinterpret_cast<char*>(buffer);
        std::size_t outLeft = sizeof(buffer);
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - reinterpret_cast<char*>(buffer)) /
                               sizeof(char16_t));
        i = bytes.size() - inLeft;
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ: an invalid byte; EINVAL: a character cut off at the end.
        out.push_back(replacement);
        i += 1;
        if (errno == EINVAL)
            break;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace plat
