// SPDX-License-Identifier: MIT
// Turns a dialog template into Qt widgets.
#include "DialogState.h"
#include "platform/ReceiveLog.h"
#include "platform/SendBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace plat {
namespace {

// The dialog font "宋体" is a Song face; the installed Song-style CJK font
// stands in for it.
void InstallFontSubstitutions() {
    static const bool done = [] {
        const QStringList song{QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW"),
                               QStringLiteral("AR PL UMing HK")};
        QFont::insertSubstitutions(QStringLiteral("宋体"), song);
        QFont::insertSubstitutions(QStringLiteral("SimSun"), song);
        return true;
    }();
    (void)done;
}

// Rounds like the platform's MulDiv: to nearest, halves away from zero.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

QFont TemplateFont(const DialogTemplate& tmpl) {
    InstallFontSubstitutions();
    QFont font(
        QString::fromUtf8(tmpl.fontFace.data(), static_cast<qsizetype>(tmpl.fontFace.size())));
    // Point size to pixels with the screen's logical resolution, as the
    // platform does for dialog fonts (9 pt at 96 dpi = 12 px).
    int dpi = 96;
    if (auto* screen = QGuiApplication::primaryScreen()) {
        dpi = static_cast<int>(std::lround(screen->logicalDotsPerInchY()));
    }
    font.setPixelSize(MulDiv(tmpl.pointSize, dpi, 72));
    font.setStyleStrategy(QFont::PreferDefault);
    return font;
}

QSize ComputeBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int average = (metrics.horizontalAdvance(letters) + 26) / 52;
    return {average, metrics.height()};
}

} // namespace

QSize Dialog::BaseUnits() const {
    if (!m_state->baseUnits.isValid()) {
        m_state->font = TemplateFont(*m_template);
        m_state->baseUnits = ComputeBaseUnits(m_state->font);
    }
    return m_state->baseUnits;
}

QRect Dialog::DialogUnitsToPixels(int x, int y, int width, int height) const {
    const QSize base = BaseUnits();
    const int left = MulDiv(x, base.width(), 4);
    const int top = MulDiv(y, base.height(), 8);
    return {left, top, MulDiv(width, base.width(), 4), MulDiv(height, base.height(), 8)};
}

namespace {

// What a control's factory made: the widget, placed, and whether Tab stops on it.
struct NewControl {
    QWidget* widget;
    bool tabStop;
};

// What every factory needs besides the control's own template.
struct ControlSite {
    Dialog& dialog;
    QWidget* window;
    const QFont& font;
};

void SendCommand(Dialog& dialog, int id, unsigned code) {
    dialog.Dispatch(msg::Command, MakeCommandParam(id, code), 0);
}

// A click on a push button or check box is a command to the dialog.
void SendClicks(QAbstractButton* button, int id, ControlSite& site) {
    QObject::connect(button, &QAbstractButton::clicked, site.window,
                     [&dialog = site.dialog, id] { SendCommand(dialog, id, notify::Clicked); });
}

NewControl MakeLabel(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    auto* label = new QLabel(FromUtf8(control.text), site.window);
    label->setAlignment((control.kind == ControlKind::LabelRight ? Qt::AlignRight : Qt::AlignLeft) |
                        Qt::AlignTop);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(rect);
    return {label, false};
}

NewControl MakeGroupBox(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    auto* group = new QGroupBox(FromUtf8(control.text), site.window);
    group->setAttribute(Qt::WA_TransparentForMouseEvents);
    group->setGeometry(rect);
    // Frames stay behind the controls they surround, made before or after.
    group->lower();
    return {group, false};
}

NewControl MakePushButton(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    auto* button = new QPushButton(FromUtf8(control.text), site.window);
    const bool isDefault = control.kind == ControlKind::DefaultPushButton;
    button->setAutoDefault(isDefault);
    button->setDefault(isDefault);
    SendClicks(button, control.id, site);
    button->setGeometry(rect);
    return {button, true};
}

NewControl MakeCheckBox(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    auto* box = new QCheckBox(FromUtf8(control.text), site.window);
    // Clicked fires after the box has toggled itself.
    SendClicks(box, control.id, site);
    box->setGeometry(rect);
    return {box, true};
}

NewControl MakeDropDownList(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    auto* combo = new QComboBox(site.window);
    combo->setEditable(false);
    combo->setInsertPolicy(QComboBox::NoInsert);
    // activated = the operator's choice; programmatic selection stays silent.
    QObject::connect(combo, &QComboBox::activated, site.window,
                     [&dialog = site.dialog, id = control.id](int) {
                         SendCommand(dialog, id, notify::SelChange);
                     });
    // The template height includes the dropped list: keep the closed
    // height natural, use the rest for visible items.
    const int closedHeight = combo->sizeHint().height();
    const int itemHeight = std::max(1, QFontMetrics(site.font).height() + 2);
    combo->setMaxVisibleItems(std::max(1, (rect.height() - closedHeight) / itemHeight));
    combo->setGeometry(rect.x(), rect.y(), rect.width(), closedHeight);
    return {combo, true};
}

NewControl MakeMultiLineEdit(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    QWidget* widget = nullptr;
    if (control.style & style::ReceiveLog) {
        widget = new ReceiveLog(site.window);
    } else {
        auto* edit = new SendBox(site.window);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setTabChangesFocus(true);
        if (!control.text.empty()) {
            edit->SetText(FromUtf8(control.text));
        }
        widget = edit;
    }
    widget->setGeometry(rect);
    return {widget, true};
}

NewControl MakeControl(const ControlTemplate& control, const QRect& rect, ControlSite& site) {
    switch (control.kind) {
    case ControlKind::Label:
    case ControlKind::LabelRight:
        return MakeLabel(control, rect, site);
    case ControlKind::GroupBox:
        return MakeGroupBox(control, rect, site);
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton:
        return MakePushButton(control, rect, site);
    case ControlKind::CheckBox:
        return MakeCheckBox(control, rect, site);
    case ControlKind::DropDownList:
        return MakeDropDownList(control, rect, site);
    case ControlKind::MultiLineEdit:
        return MakeMultiLineEdit(control, rect, site);
    }
    return MakeLabel(control, rect, site);
}

// The window itself: caption, frame buttons, fixed client size, icon.
DialogWindow* MakeWindow(Dialog& dialog, QWidget* parentWindow, const QFont& font,
                         const QIcon& icon) {
    const DialogTemplate& tmpl = dialog.Template();
    auto* window = new DialogWindow(dialog, parentWindow);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl.minimizeBox) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (!parentWindow) {
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Window; // a window of its own on the task bar
    }
    window->setWindowFlags(flags);
    window->setWindowTitle(FromUtf8(tmpl.caption));
    window->setFont(font);
    const QRect client = dialog.DialogUnitsToPixels(0, 0, tmpl.width, tmpl.height);
    window->setFixedSize(client.size());
    if (!icon.isNull()) {
        window->setWindowIcon(icon);
    }
    return window;
}

// The controls in template order, which is also the Tab order.
void AddControls(ControlSite& site, std::map<int, QWidget*>& items) {
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& control : site.dialog.Template().controls) {
        const QRect rect =
            site.dialog.DialogUnitsToPixels(control.x, control.y, control.width, control.height);
        const NewControl made = MakeControl(control, rect, site);
        if (control.id != -1) {
            items[control.id] = made.widget;
        }
        made.widget->setObjectName(QStringLiteral("control%1").arg(control.id));
        if (made.tabStop) {
            made.widget->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop) {
                QWidget::setTabOrder(previousTabStop, made.widget);
            }
            previousTabStop = made.widget;
        } else {
            made.widget->setFocusPolicy(Qt::NoFocus);
        }
    }
}

} // namespace

bool Dialog::Create() {
    if (m_state->window) {
        return true;
    }
    (void)BaseUnits();
    // Without a parent, the window in use (a running modal dialog) owns the
    // new one, as the platform does: it stays above it and off the task bar.
    QWidget* parentWindow = m_parent ? m_parent->Window() : QApplication::activeModalWidget();
    DialogWindow* window = MakeWindow(*this, parentWindow, m_state->font, m_state->icon);
    m_state->window = window;
    m_state->ended = false;
    m_state->result = 0;

    ControlSite site{*this, window, m_state->font};
    AddControls(site, m_state->items);
    for (const ListInitData& init : m_template->listInit) {
        for (std::string_view item : init.items) {
            ListAdd(init.id, FromUtf8(item));
        }
    }

    m_state->sink->Attach(window);
    DoDataExchange();
    const bool setFocus = OnInitDialog();
    if (setFocus && m_state->window) {
        if (auto* first = m_state->window->nextInFocusChain(); first && first != m_state->window) {
            first->setFocus(Qt::TabFocusReason);
        }
    }
    return m_state->window != nullptr;
}

} // namespace plat
