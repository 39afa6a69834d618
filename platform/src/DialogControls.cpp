// SPDX-License-Identifier: MIT
// Controls of a dialog by ID: text, drop-down lists, check boxes, logs.
#include "DialogState.h"
#include "platform/ReceiveLog.h"
#include "platform/SendBox.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>

#include <cassert>

namespace plat {

// Controls are registered only by Create, for IDs other than -1, and forgotten by Destroy; an
// unknown ID asserts in debug builds and gives null otherwise, which every caller below turns into
// its failure value.
QWidget* Dialog::Item(int id) const {
    auto it = m_state->items.find(id);
    if (it == m_state->items.end()) {
        assert(false && "no control with this ID in the dialog");
        return nullptr;
    }
    return it->second;
}

QString Dialog::ItemText(int id) const {
    QWidget* widget = Item(id);
    // Labels are tested before buttons and so on; a null or unknown widget gives an empty string.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // A drop-down list with items but no selection reads as empty.
        return combo->currentIndex() >= 0 ? combo->currentText() : QString();
    }
    if (auto* edit = qobject_cast<SendBox*>(widget)) {
        return edit->Text();
    }
    if (auto* log = qobject_cast<ReceiveLog*>(widget)) {
        return log->Text();
    }
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        return group->title();
    }
    return {};
}

void Dialog::SetItemText(int id, const QString& text) {
    QWidget* widget = Item(id);
    // A drop-down list is not matched here, so setting its text does nothing.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* edit = qobject_cast<SendBox*>(widget)) {
        edit->SetText(text);
    } else if (auto* log = qobject_cast<ReceiveLog*>(widget)) {
        log->SetText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    }
}

void Dialog::SetItemInt(int id, int value) {
    SetItemText(id, QString::number(value));
}

namespace {
// In release builds a widget that is not a drop-down list gives null, and each list function then
// returns -1, 0 or an empty string.
QComboBox* AsCombo(QWidget* widget) {
    auto* combo = qobject_cast<QComboBox*>(widget);
    assert(combo && "control is not a drop-down list");
    return combo;
}
} // namespace

int Dialog::ListAdd(int id, const QString& text) {
    auto* combo = AsCombo(Item(id));
    if (!combo) {
        return -1;
    }
    // Saved because adding the first item to an empty QComboBox makes it current.
    const int currentBefore = combo->currentIndex();
    combo->addItem(text);
    // Device paths are longer than the list's template width: let the dropped
    // list grow so every item can be read.
    const int wanted = combo->fontMetrics().horizontalAdvance(text) +
                       2 * combo->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 24;
    if (combo->view()->minimumWidth() < wanted) {
        combo->view()->setMinimumWidth(wanted);
    }
    // A drop-down list box starts without a selection; adding items selects nothing.
    if (currentBefore == -1 && combo->currentIndex() != -1) {
        combo->setCurrentIndex(-1);
    }
    // Items are appended, so the new index is count - 1: the third item added returns 2.
    return combo->count() - 1;
}

int Dialog::ListCount(int id) const {
    auto* combo = AsCombo(Item(id));
    return combo ? combo->count() : 0;
}

void Dialog::ListClear(int id) {
    if (auto* combo = AsCombo(Item(id))) {
        combo->clear();
    }
}

QString Dialog::ListText(int id, int index) const {
    auto* combo = AsCombo(Item(id));
    // An index out of range gives an empty string.
    if (!combo || index < 0 || index >= combo->count()) {
        return {};
    }
    return combo->itemText(index);
}

void Dialog::ListSetData(int id, int index, std::intptr_t data) {
    auto* combo = AsCombo(Item(id));
    if (combo && index >= 0 && index < combo->count()) {
        // Stored under the default user role as a 64-bit value, which ListData reads back.
        combo->setItemData(index, QVariant::fromValue<qlonglong>(data));
    }
}

void Dialog::ListSetTip(int id, int index, const QString& tip) {
    auto* combo = AsCombo(Item(id));
    if (combo && index >= 0 && index < combo->count()) {
        combo->setItemData(index, tip, Qt::ToolTipRole);
    }
}

QString Dialog::ListTip(int id, int index) const {
    auto* combo = AsCombo(Item(id));
    if (!combo || index < 0 || index >= combo->count()) {
        return {};
    }
    return combo->itemData(index, Qt::ToolTipRole).toString();
}

std::intptr_t Dialog::ListData(int id, int index) const {
    auto* combo = AsCombo(Item(id));
    if (!combo || index < 0 || index >= combo->count()) {
        // An index out of range gives -1, while an item with no data set gives 0, which
        // ListFindData then matches.
        return -1;
    }
    const QVariant value = combo->itemData(index);
    return value.isValid() ? static_cast<std::intptr_t>(value.toLongLong()) : 0;
}

int Dialog::ListSelection(int id) const {
    auto* combo = AsCombo(Item(id));
    return combo ? combo->currentIndex() : -1;
}

int Dialog::ListSelect(int id, int index) {
    auto* combo = AsCombo(Item(id));
    if (!combo) {
        return -1;
    }
    // A programmatic selection does not emit activated, so no SelChange command reaches the
    // dialog.
    if (index < 0 || index >= combo->count()) {
        combo->setCurrentIndex(-1);
        return -1;
    }
    combo->setCurrentIndex(index);
    return index;
}

int Dialog::ListSelectPrefix(int id, int after, const QString& prefix) {
    auto* combo = AsCombo(Item(id));
    if (!combo) {
        return -1;
    }
    const int count = combo->count();
    if (count == 0) {
        return -1;
    }
    // The search begins after the given item and wraps: with 5 items and after = 3 it tries 4, 0,
    // 1, 2, 3; a negative or out-of-range after starts at 0.
    const int start = (after < 0 || after >= count) ? 0 : after + 1;
    for (int step = 0; step < count; ++step) {
        const int index = (start + step) % count;
        // The match is case-insensitive, and an empty prefix matches the first item tried; no
        // match leaves the selection alone.
        if (combo->itemText(index).startsWith(prefix, Qt::CaseInsensitive)) {
            combo->setCurrentIndex(index);
            return index;
        }
    }
    return -1;
}

// Linear search; the first item whose data equals the value wins.
int Dialog::ListFindData(int id, std::intptr_t data) const {
    const int count = ListCount(id);
    for (int index = 0; index < count; ++index) {
        if (ListData(id, index) == data) {
            return index;
        }
    }
    return -1;
}

bool Dialog::IsChecked(int id) const {
    // Any button qualifies, push buttons included; a widget that is not a button reads as
    // unchecked.
    auto* box = qobject_cast<QAbstractButton*>(Item(id));
    return box && box->isChecked();
}

void Dialog::SetChecked(int id, bool checked) {
    if (auto* box = qobject_cast<QAbstractButton*>(Item(id))) {
        box->setChecked(checked);
    }
}

// In release builds a widget that is not a receive log gives null.
ReceiveLog* Dialog::Log(int id) const {
    auto* log = qobject_cast<ReceiveLog*>(Item(id));
    assert(log && "control is not a receive log");
    return log;
}

} // namespace plat
