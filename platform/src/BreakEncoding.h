// SPDX-License-Identifier: MIT
// Text kept exactly in a QTextDocument. A plain text document turns every
// line break into its own paragraph break and reads back "\n" for all of
// them; here each paragraph remembers the break that opened it, so a lone CR
// or LF, CR LF, U+2028 and U+2029 come back as they went in. A long line is
// held as pieces joined by soft breaks that read back as nothing, so that
// only the pieces in view are ever laid out.
#pragma once

#include <QString>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace plat {

// The break Enter types, and the one a paragraph without its own has.
extern const QString kEnterBreak;

// Inserts `text` at the cursor, each break as a paragraph that remembers it.
void InsertExact(QTextCursor& cursor, const QString& text);
// The text between two document positions, breaks as they went in. The
// break in front of a paragraph sits just before the paragraph's first
// position, so a range that ends at a paragraph's start holds it.
QString TextBetween(const QTextDocument& document, int from, int to);
// The document position in front of the character at `offset` of the text.
int PositionOfTextOffset(const QTextDocument& document, qsizetype offset);
// The paragraph continues the line before it (a soft break opened it).
bool OpensWithSoftBreak(const QTextBlock& block);

} // namespace plat
