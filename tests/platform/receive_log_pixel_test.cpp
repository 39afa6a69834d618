// SPDX-License-Identifier: MIT
// What the receive log shows is what arrived: a known text is rendered, and
// every display line must be drawn whole inside the viewport (its last glyph
// as wide as the same text drawn without limit) while the lines joined give
// back the text. At each font the program may get: the one fontconfig picks
// for "monospace" in a C or UTF-8 locale and in a Chinese (GBK) one.
#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <cstdio>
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

struct Case {
    const char* name;
    const char* fontPattern;
    int pixelSize;
    int width;
};

class ReceiveLogPixels : public testing::TestWithParam<Case> {};

TEST_P(ReceiveLogPixels, EveryLineIsDrawnWholeInsideTheViewport) {
    const Case& c = GetParam();
    const std::string family = FontconfigFamily(c.fontPattern);
    if (family.empty()) {
        GTEST_SKIP() << "fontconfig gives no font for " << c.fontPattern;
    }
    QFont font(QString::fromStdString(family));
    font.setPixelSize(c.pixelSize);
    for (const QString& text : {HexOfAllBytes(), MixedText()}) {
        plat::ReceiveLog log;
        log.setFont(font);
        log.resize(c.width, 2000);
        log.show();
        QCoreApplication::processEvents();
        log.Append(text);
        log.clearFocus(); // no caret in the picture
        log.verticalScrollBar()->setValue(0);
        ASSERT_EQ(log.font().family().toStdString(), family);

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
            QImage free(4 * c.width + 400, lineHeight, QImage::Format_ARGB32);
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
}

INSTANTIATE_TEST_SUITE_P(Fonts, ReceiveLogPixels,
                         testing::Values(Case{"C", "monospace", 12, 400},
                                         Case{"CNarrow", "monospace", 13, 257},
                                         Case{"Gbk", "monospace:lang=zh-cn", 12, 400},
                                         Case{"GbkNarrow", "monospace:lang=zh-cn", 13, 257}),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
