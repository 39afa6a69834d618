// SPDX-License-Identifier: MIT
// The ANSI code page: the locale's character set (nl_langinfo(CODESET)), or
// UTF-8 when the locale names plain ASCII (C, POSIX), converted with iconv.
// Characters the code page lacks become '?', as Windows' default character.
// Free of Qt.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Wide (UTF-16) text to bytes in the ANSI code page; every UTF-16 unit that
// cannot be converted (a lone surrogate, each half of a character the code
// page lacks) becomes '?'. Embedded zero characters are converted like any other.
std::string WideToAnsiBytes(std::u16string_view text);
// Bytes in the ANSI code page to wide text; a byte sequence that is not valid
// becomes U+FFFD under UTF-8 and '?' under other code pages. Zero bytes are kept.
std::u16string AnsiBytesToWide(std::string_view bytes);

// The character set in use, e.g. "UTF-8" or "GBK".
std::string AnsiCodePage();
// Fixes the code page (iconv name, e.g. "UTF-8", "CP936"); empty restores the
// locale's. Returns false, changing nothing, when iconv does not know it.
bool SetAnsiCodePage(const std::string& charset);

} // namespace plat
