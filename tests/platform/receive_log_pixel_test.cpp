// SPDX-License-Identifier: MIT
// What the receive log shows is what arrived: a known text is rendered, and
// every display line must be drawn whole inside the viewport (its last glyph
// as wide as the same text drawn without limit) while the lines joined give
// back the text. At each font the program may get: the one fontconfig picks
// for "monospace" in a C or UTF-8 locale and in a Chinese (GBK) one.
#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The family fontconfig gives for a pattern, or empty.
std::string FontconfigFamily(const char* pattern) {
    const std::string command = std::string("fc-match -f '%{family[0]}' '") + pattern + "'";
    std::string family;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            family += buffer;
        }
        pclose(pipe);
    }
    return family;
}

// Rightmost column with ink (a pixel that is not the background) in rows
// [top, bottom) of the image, or -1.
int RightmostInk(const QImage& image, int top, int bottom, QRgb background) {
    for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y) {
            if (image.pixel(x, y) != background) {
                return x;
            }
        }
    }
    return -1;
}

struct Case {
    const char* name;
    const char* fontPattern;
    int pixelSize;
    int width;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name << " (" << c.fontPattern << ", " << c.pixelSize << " px)";
}

QString HexOfAllBytes() {
    QString hex;
    for (int b = 0; b < 256; ++b) {
        hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return hex;
}

QString MixedText() {
    QString text;
    for (int round = 0; round < 3; ++round) {
        for (char16_t c = 0x21; c < 0x7F; ++c) {
            text += QChar(c);
        }
        text += QStringLiteral("中文串口测试数据，接收正常。");
    }
    text += QStringLiteral("\r\nshort line\r\n") + QString(150, QLatin1Char('W'));
    return text;
}

// The font fontconfig gives for the case, or empty.
QFont CaseFont(const Case& c) {
    const std::string family = FontconfigFamily(c.fontPattern);
    QFont font(QString::fromStdString(family));
    font.setPixelSize(c.pixelSize);
    return family.empty() ? QFont() : font;
}

// Checks the log as it is shown: every display line drawn whole inside the
// viewport, and the lines joined give back `text`.
void ExpectEveryLineDrawnWhole(plat::ReceiveLog& log, const QString& text) {
    log.clearFocus(); // no caret in the picture
    log.verticalScrollBar()->setValue(0);
    const QImage shown = log.viewport()->grab().toImage();
    const QRgb background = log.palette().base().color().rgb();
    const int lineHeight = QFontMetrics(log.font()).height();
    const std::size_t lines = log.DisplayLineCount();
    ASSERT_LT(static_cast<int>(lines) * lineHeight, shown.height()) << "all lines on screen";
    QString joined;
    for (std::size_t line = 0; line < lines; ++line) {
        const QString lineText = log.DisplayLine(line);
        joined += lineText;
        QString drawn = lineText;
        while (!drawn.isEmpty() && (drawn.back() == u'\n' || drawn.back() == u'\r')) {
            drawn.chop(1);
        }
        // The same text drawn where nothing limits it.
        QImage free(4 * log.width() + 400, lineHeight, QImage::Format_ARGB32);
        free.fill(background);
        {
            QPainter painter(&free);
            painter.setFont(log.font());
            painter.setPen(log.palette().text().color());
            painter.drawText(log.TextOrigin(0), drawn);
        }
        const int whole = RightmostInk(free, 0, lineHeight, background);
        const int top = static_cast<int>(line) * lineHeight;
        const int onScreen = RightmostInk(shown, top, top + lineHeight, background);
        SCOPED_TRACE(std::to_string(line) + ": " + drawn.toStdString());
        EXPECT_LT(whole, log.viewport()->width()) << "the line is wider than the view";
        // Ink of a tall glyph may reach into the next line's rows, so
        // only the missing part counts.
        EXPECT_GE(onScreen, whole - 1) << "part of the line is not drawn";
        EXPECT_LT(onScreen, log.viewport()->width());
    }
    EXPECT_EQ(joined, text);
}

// Gives the log a text width of `digits` times the font's digit, and the
// height to show every line.
void ShowAllAtWidth(plat::ReceiveLog& log, double digits) {
    const int frame = log.width() - log.viewport()->width();
    const double digit = QFontMetricsF(log.font()).horizontalAdvance(QLatin1Char('0'));
    const int width = frame + static_cast<int>(std::ceil(digits * digit + 4));
    log.resize(width, 300);
    QCoreApplication::processEvents();
    const auto lines = static_cast<int>(log.DisplayLineCount());
    log.resize(width, (lines + 2) * QFontMetrics(log.font()).height() + frame);
    QCoreApplication::processEvents();
}

class ReceiveLogPixels : public testing::TestWithParam<Case> {};

TEST_P(ReceiveLogPixels, EveryLineIsDrawnWholeInsideTheViewport) {
    const Case& c = GetParam();
    const QFont font = CaseFont(c);
    if (font.family().isEmpty()) {
        GTEST_SKIP() << "fontconfig gives no font for " << c.fontPattern;
    }
    for (const QString& text : {HexOfAllBytes(), MixedText()}) {
        plat::ReceiveLog log;
        log.setFont(font);
        log.resize(c.width, 2000);
        log.show();
        QCoreApplication::processEvents();
        log.Append(text);
        ASSERT_EQ(log.font().family(), font.family());
        ExpectEveryLineDrawnWhole(log, text);
    }
}

// Received bytes in hexadecimal display, as the panels append them.
void AppendHex(plat::ReceiveLog& log, const QString& hex) {
    log.Append(hex, plat::Wrap::BetweenBytes);
}

// The card panel's hexadecimal blocks: a line per UART and poll, a byte
// counter running through them.
QString CardHexBlocks() {
    QString text;
    int counter = 0;
    for (int block = 0; block < 12; ++block) {
        text += QStringLiteral("\r\nUart[%1]: ").arg(block % 6);
        for (int b = 0; b < 7 + 11 * block; ++b, ++counter) {
            text += QStringLiteral("%1 ").arg(counter % 256, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return text;
}

// In hexadecimal display a line wraps only after the space between two
// bytes, so both digits of every byte are on one line, at any width that
// holds a byte, whatever the font's advances, and after a resize; the
// lines stay drawn whole and joined give the text.
TEST_P(ReceiveLogPixels, HexLinesWrapOnlyBetweenBytes) {
    const Case& c = GetParam();
    const QFont font = CaseFont(c);
    if (font.family().isEmpty()) {
        GTEST_SKIP() << "fontconfig gives no font for " << c.fontPattern;
    }
    const QFontMetricsF metrics(font);
    // The width of the widest word (a byte, "Uart[0]:"), its characters'
    // advances summed: below it a word must break.
    const auto widestWord = [&metrics](const QString& text) {
        double widest = 0;
        for (const QString& word : text.split(QRegularExpression(QStringLiteral("[ \r\n]+")))) {
            double width = 0;
            for (const QChar character : word) {
                width += metrics.horizontalAdvance(character);
            }
            widest = std::max(widest, width);
        }
        return widest;
    };
    struct Form {
        const char* name;
        QString text;
    };
    const Form forms[] = {
        {"PC, one line", HexOfAllBytes() + HexOfAllBytes().left(7 * 3 + 2)},
        {"card, a line per block", CardHexBlocks()},
    };
    // Text widths in digits: narrower than a byte, a byte and a bit, and
    // widths that hold a number of bytes, with room to spare or just not.
    const double widths[] = {1.5, 2.2, 3.9, 5.1, 10.3, 16.0, 17.2, 33.7, 55.0};
    for (const Form& form : forms) {
        plat::ReceiveLog log;
        log.setFont(font);
        log.resize(400, 300);
        log.show();
        QCoreApplication::processEvents();
        AppendHex(log, form.text);
        for (const double digits : widths) {
            // The view's width changes under a log that holds its text.
            ShowAllAtWidth(log, digits);
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(digits) + " digits wide");
            ExpectEveryLineDrawnWhole(log, form.text);
            if (log.viewport()->width() - 4 < widestWord(form.text)) {
                continue; // a word wider than the line breaks where it must
            }
            for (std::size_t line = 1; line < log.DisplayLineCount(); ++line) {
                const QString before = log.DisplayLine(line - 1);
                if (before.endsWith(u'\n') || before.endsWith(u'\r')) {
                    continue;
                }
                EXPECT_TRUE(before.endsWith(u' '))
                    << "line " << line - 1 << " ends inside a byte: \"" << before.toStdString()
                    << "\" / \"" << log.DisplayLine(line).toStdString() << '"';
            }
        }
    }
}

// A line of bytes whose last space reaches past the edge: the caret at the
// end of the log is still drawn, at the edge.
TEST_P(ReceiveLogPixels, TheCaretAfterASpacePastTheEdgeStaysInSight) {
    const Case& c = GetParam();
    const QFont font = CaseFont(c);
    if (font.family().isEmpty()) {
        GTEST_SKIP() << "fontconfig gives no font for " << c.fontPattern;
    }
    plat::ReceiveLog log;
    log.setFont(font);
    log.resize(400, 300);
    log.show();
    QCoreApplication::processEvents();
    const QString bytes = QStringLiteral("00 01 02 03 04 ");
    AppendHex(log, bytes);
    // The five bytes fit, their last space does not.
    const QFontMetricsF metrics(font);
    double fits = metrics.horizontalAdvance(u' ') / 2;
    for (const QChar character : bytes.chopped(1)) {
        fits += metrics.horizontalAdvance(character);
    }
    ShowAllAtWidth(log, fits / metrics.horizontalAdvance(u'0'));
    ASSERT_EQ(log.DisplayLineCount(), 1u);
    log.activateWindow();
    log.setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(log.hasFocus());
    const QImage shown = log.viewport()->grab().toImage();
    const QRgb background = log.palette().base().color().rgb();
    const int lineHeight = QFontMetrics(font).height();
    EXPECT_EQ(RightmostInk(shown, 0, lineHeight, background), log.viewport()->width() - 1);
}

// "Hex显示" switched on and off while bytes arrive: each stretch keeps the
// wrap it came with, through every resize. A hex line wraps after a space
// (or where text before it ends); a text line wraps only when the next
// character does not fit.
TEST_P(ReceiveLogPixels, HexAndTextTakingTurnsEachKeepTheirWrap) {
    const Case& c = GetParam();
    const QFont font = CaseFont(c);
    if (font.family().isEmpty()) {
        GTEST_SKIP() << "fontconfig gives no font for " << c.fontPattern;
    }
    QString text;
    plat::ReceiveLog log;
    log.setFont(font);
    log.resize(400, 300);
    log.show();
    QCoreApplication::processEvents();
    for (int turn = 0; turn < 4; ++turn) {
        const QString hex = HexOfAllBytes().mid(turn * 61, 3 * 97);
        const QString plain = QStringLiteral("counter %1 reads ").arg(turn) +
                              QString(40 + 7 * turn, QLatin1Char(turn % 2 == 0 ? 'W' : 'i'));
        log.Append(plain);
        AppendHex(log, hex);
        text += plain + hex;
    }
    const QFontMetricsF metrics(font);
    for (const double digits : {55.0, 10.3, 33.7, 17.2}) {
        ShowAllAtWidth(log, digits);
        SCOPED_TRACE(std::to_string(digits) + " digits wide");
        ExpectEveryLineDrawnWhole(log, text);
        const double room = log.viewport()->width() - 4;
        std::size_t at = 0; // where the next line starts
        for (std::size_t line = 0; line + 1 < log.DisplayLineCount(); ++line) {
            const QString shown = log.DisplayLine(line);
            at += static_cast<std::size_t>(shown.size());
            const QChar next = text.at(static_cast<qsizetype>(at));
            if (log.WrapAt(at) == plat::Wrap::BetweenBytes) {
                EXPECT_TRUE(shown.endsWith(u' ') || log.WrapAt(at - 1) == plat::Wrap::AnyCharacter)
                    << "hex line " << line << " ends inside a byte: \"" << shown.toStdString()
                    << '"';
            } else {
                double used = 0;
                for (const QChar character : shown) {
                    used += metrics.horizontalAdvance(character);
                }
                EXPECT_GT(used + metrics.horizontalAdvance(next), room - 1e-3)
                    << "text line " << line << " wraps early: \"" << shown.toStdString() << '"';
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fonts, ReceiveLogPixels,
                         testing::Values(Case{"C", "monospace", 12, 400},
                                         Case{"CNarrow", "monospace", 13, 257},
                                         Case{"Gbk", "monospace:lang=zh-cn", 12, 400},
                                         Case{"GbkNarrow", "monospace:lang=zh-cn", 13, 257},
                                         // Digits and letters of different advances.
                                         Case{"Proportional", "sans-serif", 12, 400}),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
