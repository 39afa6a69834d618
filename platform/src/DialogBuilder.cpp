// Turns a dialog template into Qt widgets.
#include "DialogState.h"
#include "platform/ReceiveLog.h"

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
#include <vector>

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
    if (auto* screen = QGuiApplication::primaryScreen())
        dpi = static_cast<int>(std::lround(screen->logicalDotsPerInchY()));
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

bool Dialog::Create() {
    if (m_state->window)
        return true;
    (void)BaseUnits();
    // Without a parent, the window in use (a running modal dialog) owns the
    // new one, as the platform does: it stays above it and off the task bar.
    QWidget* parentWindow = m_parent ? m_parent->Window() : QApplication::activeModalWidget();
    auto* window = new DialogWindow(*this, parentWindow);
    m_state->window = window;
    m_state->ended = false;
    m_state->result = 0;

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (m_template->minimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    if (!parentWindow)
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Window; // a window of its own on the task bar
    window->setWindowFlags(flags);
    window->setWindowTitle(FromUtf8(m_template->caption));
    window->setFont(m_state->font);
    const QRect client = DialogUnitsToPixels(0, 0, m_template->width, m_template->height);
    window->setFixedSize(client.size());
    if (!m_state->icon.isNull())
        window->setWindowIcon(m_state->icon);

    QWidget* previousTabStop = nullptr;
    std::vector<QGroupBox*> groups;
    for (const ControlTemplate& control : m_template->controls) {
        const QRect rect = DialogUnitsToPixels(control.x, control.y, control.width, control.height);
        const QString text = FromUtf8(control.text);
        QWidget* widget = nullptr;
        bool tabStop = true;
        switch (control.kind) {
        case ControlKind::Label:
        case ControlKind::LabelRight: {
            auto* label = new QLabel(text, window);
            label->setAlignment(
                (control.kind == ControlKind::LabelRight ? Qt::AlignRight : Qt::AlignLeft) |
                Qt::AlignTop);
            label->setTextFormat(Qt::PlainText);
            widget = label;
            tabStop = false;
            break;
        }
        case ControlKind::GroupBox: {
            auto* group = new QGroupBox(text, window);
            group->setAttribute(Qt::WA_TransparentForMouseEvents);
            groups.push_back(group);
            widget = group;
            tabStop = false;
            break;
        }
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton: {
            auto* button = new QPushButton(text, window);
            const bool isDefault = control.kind == ControlKind::DefaultPushButton;
            button->setAutoDefault(isDefault);
            button->setDefault(isDefault);
            const int id = control.id;
            QObject::connect(button, &QPushButton::clicked, window, [this, id] {
                Dispatch(msg::Command, MakeCommandParam(id, notify::Clicked), 0);
            });
            widget = button;
            break;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(text, window);
            const int id = control.id;
            // Clicked fires after the box has toggled itself.
            QObject::connect(box, &QCheckBox::clicked, window, [this, id] {
                Dispatch(msg::Command, MakeCommandParam(id, notify::Clicked), 0);
            });
            widget = box;
            break;
        }
        case ControlKind::DropDownList: {
            auto* combo = new QComboBox(window);
            combo->setEditable(false);
            combo->setInsertPolicy(QComboBox::NoInsert);
            const int id = control.id;
            // activated = the operator's choice; programmatic selection stays silent.
            QObject::connect(combo, &QComboBox::activated, window, [this, id](int) {
                Dispatch(msg::Command, MakeCommandParam(id, notify::SelChange), 0);
            });
            // The template height includes the dropped list: keep the closed
            // height natural, use the rest for visible items.
            const int closedHeight = combo->sizeHint().height();
            const int itemHeight = std::max(1, QFontMetrics(m_state->font).height() + 2);
            combo->setMaxVisibleItems(std::max(1, (rect.height() - closedHeight) / itemHeight));
            widget = combo;
            widget->setGeometry(rect.x(), rect.y(), rect.width(), closedHeight);
            break;
        }
        case ControlKind::MultiLineEdit: {
            if (control.style & style::ReceiveLog) {
                widget = new ReceiveLog(window);
            } else {
                auto* edit = new QPlainTextEdit(window);
                edit->setLineWrapMode(QPlainTextEdit::NoWrap);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                edit->setTabChangesFocus(true);
                if (!text.isEmpty())
                    edit->setPlainText(ToEditText(text));
                widget = edit;
            }
            break;
        }
        }
        if (control.kind != ControlKind::DropDownList)
            widget->setGeometry(rect);
        if (control.id != -1)
            m_state->items[control.id] = widget;
        widget->setObjectName(QStringLiteral("control%1").arg(control.id));
        if (tabStop) {
            widget->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        } else {
            widget->setFocusPolicy(Qt::NoFocus);
        }
    }
    // Frames stay behind the controls they surround.
    for (auto* group : groups)
        group->lower();

    for (const ListInitData& init : m_template->listInit) {
        for (std::string_view item : init.items)
            ListAdd(init.id, FromUtf8(item));
    }

    m_state->sink->Attach(window);
    DoDataExchange();
    const bool setFocus = OnInitDialog();
    if (setFocus && m_state->window) {
        if (auto* first = m_state->window->nextInFocusChain(); first && first != m_state->window)
            first->setFocus(Qt::TabFocusReason);
    }
    return m_state->window != nullptr;
}

} // namespace plat
