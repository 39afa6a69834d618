// SPDX-License-Identifier: MIT
// A big paste in steps: a step never splits a CR LF pair or a surrogate
// pair, and the steps together put in the whole text at the cursor.
#include "platform/SteppedPaste.h"

#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

using plat::SteppedPaste;

TEST(SteppedPaste, AStepEndsBetweenCharactersAndBreaks) {
    const qsizetype step = SteppedPaste::kStep;
    const QString plain(3 * step, QLatin1Char('a'));
    struct Case {
        const char* name;
        QString text;
        qsizetype start;
        qsizetype end;
    };
    const Case cases[] = {
        {"a full step", plain, 0, step},
        {"the last, shorter step", plain, 2 * step + 5, 3 * step},
        {"CR LF across the end goes whole", QString(plain).replace(step - 1, 2, "\r\n"), 0,
         step + 1},
        {"a lone CR at the end", QString(plain).replace(step - 1, 1, "\r"), 0, step},
        {"a surrogate pair across the end waits",
         QString(plain).replace(step - 1, 2, QString::fromUtf16(u"\U0001F600")), 0, step - 1},
        {"CR LF as the text's last two", plain.left(step - 1) + "\r\n", 0, step + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SteppedPaste::StepEnd(c.text, c.start), c.end) << c.name;
    }
}

TEST(SteppedPaste, StepsPutInTheWholeTextAtTheCursor) {
    QTextDocument document(QStringLiteral("<>"));
    QTextCursor cursor(&document);
    cursor.setPosition(1);
    const QString text = QStringLiteral("0123456789").repeated(5 * SteppedPaste::kStep / 10 + 3);
    SteppedPaste paste(text, cursor);
    const auto insert = [](QTextCursor& at, const QString& step) { at.insertText(step); };
    int turns = 0;
    bool done = false;
    while (!done && turns < 1000) {
        EXPECT_EQ(document.toPlainText().size() - 2 + paste.Rest().size(), text.size());
        done = paste.PutIn(false, insert);
        ++turns;
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(paste.Rest().isEmpty());
    EXPECT_EQ(document.toPlainText(), "<" + text + ">");
    EXPECT_EQ(paste.Cursor().position(), 1 + text.size());

    // All of the rest at once, whatever the time.
    QTextDocument second;
    SteppedPaste all(text, QTextCursor(&second));
    EXPECT_TRUE(all.PutIn(true, insert));
    EXPECT_EQ(second.toPlainText(), text);
}

} // namespace
