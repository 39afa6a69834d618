// SPDX-License-Identifier: MIT
// What a plat::Dialog holds while its window exists, shared by the files
// that make up the dialog layer.
#pragma once

#include "DialogWindow.h"
#include "platform/Dialog.h"

#include <QFont>
#include <QIcon>
#include <QSize>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

class QTimer;
class QWidget;

namespace plat {

struct Dialog::State {
    std::shared_ptr<DialogSink> sink;
    DialogWindow* window = nullptr;
    std::map<int, QWidget*> items;
    std::map<std::uintptr_t, QTimer*> timers;
    QFont font;
    QSize baseUnits;
    QIcon icon;
    int result = 0;
    bool ended = false;
};

inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace plat
