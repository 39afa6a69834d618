#include "platform/Dialog.h"

#include "DialogWindow.h"
#include "platform/ReceiveLog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cassert>
#include <chrono>
#include <climits>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <cmath>
#include <map>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {

// Events cross threads through Qt's queue, whose locks the thread sanitizer
// cannot see (Qt is not instrumented); tell it about the hand-over.
void EventHandedOver([[maybe_unused]] QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#endif
}
void EventReceived([[maybe_unused]] QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#endif
}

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

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Multi-line edits hold "\r\n" line breaks as the dialog code sees them.
QString ToEditText(const QString& text) {
    QString copy = text;
    copy.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return copy;
}
QString FromEditText(const QString& text) {
    QString copy = text;
    copy.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return copy;
}

} // namespace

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

// ---- DialogSink -------------------------------------------------------------
//
// The hand-over of one request: the sender fills the slot and sets the state
// word to Requested; the user-interface thread runs the handler and sets Done;
// the sender takes the result and sets Empty. Each side first polls the state
// word for a few microseconds (the other side usually answers that fast when
// it has a processor) and then sleeps on it with a futex, so a busy machine
// costs a wake-up, never a spinning time slice.

namespace {

using Clock = std::chrono::steady_clock;

int* Word(std::atomic<int>& word) {
    return reinterpret_cast<int*>(&word);
}

// Sleeps while `word` holds `expected`, at most `timeout` (null: no limit).
void FutexWait(std::atomic<int>& word, int expected, const timespec* timeout) {
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<int>& word) {
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

timespec ToTimespec(std::chrono::nanoseconds ns) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return {static_cast<time_t>(secs.count()), static_cast<long>((ns - secs).count())};
}

// How long the user-interface thread waits for the next request of a
// stream before it goes back to its event loop.
constexpr std::chrono::microseconds kServerLinger{300};
// The event loop gets its turn (painting, timers) at least this often.
constexpr std::chrono::milliseconds kServeBudget{4};

} // namespace

bool DialogSink::OnUiThread() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void DialogSink::Attach(DialogWindow* window) {
    std::lock_guard lock(m_postMutex);
    m_window = window;
    m_alive.store(true, std::memory_order_seq_cst);
}

void DialogSink::Detach() {
    m_alive.store(false, std::memory_order_seq_cst);
    {
        std::lock_guard lock(m_postMutex);
        m_window = nullptr;
    }
    // A request nobody will serve now completes with 0.
    int expected = Requested;
    if (m_state.compare_exchange_strong(expected, Done, std::memory_order_seq_cst))
        FutexWake(m_state);
}

void DialogSink::Wake() {
    std::lock_guard lock(m_postMutex);
    if (m_window) {
        auto* event = new QEvent(DialogWindow::WakeEvent);
        EventHandedOver(event);
        QCoreApplication::postEvent(m_window, event, Qt::HighEventPriority);
    }
}

LRESULT DialogSink::Send(unsigned message, WPARAM wParam, LPARAM lParam) {
    return Transact(message, wParam, lParam, nullptr);
}

bool DialogSink::Call(const std::function<void()>& fn) {
    return Transact(0, 0, 0, &fn) != 0;
}

bool DialogSink::Post(unsigned message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(m_postMutex);
    if (!m_window)
        return false;
    auto* event = new PostedMessageEvent(message, wParam, lParam);
    EventHandedOver(event);
    QCoreApplication::postEvent(m_window, event);
    return true;
}

LRESULT DialogSink::Transact(unsigned message, WPARAM wParam, LPARAM lParam,
                             const std::function<void()>* fn) {
    if (!m_alive.load(std::memory_order_acquire))
        return 0;
    if (OnUiThread()) {
        if (fn) {
            (*fn)();
            return 1;
        }
        return m_dialog->Dispatch(message, wParam, lParam);
    }

    std::lock_guard senders(m_sendersMutex);
    m_message = message;
    m_wParam = wParam;
    m_lParam = lParam;
    m_fn = fn;
    m_result = 0;
    m_state.store(Requested, std::memory_order_seq_cst);
    if (!m_alive.load(std::memory_order_seq_cst)) {
        // The window went away meanwhile; nobody will serve the request.
        int expected = Requested;
        m_state.compare_exchange_strong(expected, Done, std::memory_order_seq_cst);
    } else {
        const int listener = m_uiListening.load(std::memory_order_seq_cst);
        if (listener == NotListening)
            Wake();
        else if (listener == ListeningAsleep)
            FutexWake(m_state);
    }

    int state = m_senderPoll.Poll(m_state, [](int value) { return value == Done; });
    while (state != Done) {
        m_senderAsleep.store(true, std::memory_order_seq_cst);
        state = m_state.load(std::memory_order_seq_cst);
        if (state != Done)
            FutexWait(m_state, state, nullptr);
        m_senderAsleep.store(false, std::memory_order_relaxed);
        state = m_state.load(std::memory_order_acquire);
    }
    const LRESULT result = m_result;
    m_state.store(Empty, std::memory_order_release);
    return result;
}

void DialogSink::ServeRequests() {
    const auto budgetEnd = Clock::now() + kServeBudget;
    m_uiListening.store(ListeningAwake, std::memory_order_seq_cst);
    for (;;) {
        int expected = Requested;
        if (m_state.compare_exchange_strong(expected, Running, std::memory_order_seq_cst)) {
            LRESULT result = 0;
            if (m_alive.load(std::memory_order_acquire)) {
                if (m_fn) {
                    (*m_fn)();
                    result = 1;
                } else {
                    result = m_dialog->Dispatch(m_message, m_wParam, m_lParam);
                }
            }
            m_result = result;
            m_state.store(Done, std::memory_order_seq_cst);
            if (m_senderAsleep.load(std::memory_order_seq_cst))
                FutexWake(m_state);
            if (Clock::now() < budgetEnd)
                continue;
            break;
        }
        // Wait a moment for the next request of a stream.
        int state = m_serverPoll.Poll(m_state, [](int value) { return value == Requested; });
        const auto lingerEnd = Clock::now() + kServerLinger;
        while (state != Requested && m_alive.load(std::memory_order_acquire)) {
            const auto left = lingerEnd - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            m_uiListening.store(ListeningAsleep, std::memory_order_seq_cst);
            state = m_state.load(std::memory_order_seq_cst);
            if (state != Requested) {
                const timespec timeout = ToTimespec(left);
                FutexWait(m_state, state, &timeout);
            }
            m_uiListening.store(ListeningAwake, std::memory_order_seq_cst);
            state = m_state.load(std::memory_order_acquire);
        }
        if (state != Requested)
            break;
    }
    // Back to the event loop; a request that slipped in meanwhile gets a wake-up.
    m_uiListening.store(NotListening, std::memory_order_seq_cst);
    if (m_state.load(std::memory_order_seq_cst) == Requested)
        Wake();
}

// ---- DialogWindow ---------------------------------------------------------------

DialogWindow::DialogWindow(Dialog& dialog, QWidget* parent) : QDialog(parent), m_dialog(dialog) {}

bool DialogWindow::event(QEvent* event) {
    EventReceived(event);
    if (event->type() == WakeEvent) {
        if (auto* sink = dynamic_cast<DialogSink*>(m_dialog.Handle().Sink()))
            sink->ServeRequests();
        return true;
    }
    if (event->type() == PostedEvent) {
        auto* posted = static_cast<PostedMessageEvent*>(event);
        m_dialog.Dispatch(posted->m_message, posted->m_wParam, posted->m_lParam);
        return true;
    }
    return QDialog::event(event);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (key == Qt::Key_Escape) {
            m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
            return;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // A focused push button takes Enter itself; elsewhere it is the
            // default button or OK.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
                return;
            }
            for (auto* button : findChildren<QPushButton*>()) {
                if (button->isDefault() && button->isEnabled()) {
                    button->click();
                    return;
                }
            }
            m_dialog.Dispatch(msg::Command, MakeCommandParam(IdOk, notify::Clicked), 0);
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The close box is Cancel; the dialog decides whether to end.
    event->ignore();
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
}

void DialogWindow::reject() {
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
}

void DialogWindow::accept() {
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdOk, notify::Clicked), 0);
}

void DialogWindow::done(int result) {
    m_dialog.EndDialog(result);
}

void DialogWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    m_inPaint = true;
    m_dialog.Dispatch(msg::Paint, 0, 0);
    m_inPaint = false;
}

void DialogWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        update();
}

void DialogWindow::PaintIcon(const QIcon& icon) {
    if (!m_inPaint || icon.isNull())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int iconWidth = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const int iconHeight = iconWidth;
    const int x = (width() - iconWidth + 1) / 2;
    const int y = (height() - iconHeight + 1) / 2;
    icon.paint(&painter, x, y, iconWidth, iconHeight);
}

// ---- Dialog -------------------------------------------------------------------

Dialog::Dialog(const DialogTemplate& dialogTemplate, Dialog* parent)
    : m_state(std::make_unique<State>()), m_template(&dialogTemplate), m_parent(parent) {
    m_state->sink = std::make_shared<DialogSink>(*this);
}

Dialog::~Dialog() {
    Destroy();
}

QDialog* Dialog::Window() const {
    return m_state->window;
}

bool Dialog::IsOpen() const {
    return m_state->window != nullptr && !m_state->ended;
}

WindowHandle Dialog::Handle() const {
    return WindowHandle(m_state->sink);
}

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

void Dialog::Destroy() {
    if (!m_state->window)
        return;
    m_state->sink->Detach();
    for (auto& [id, timer] : m_state->timers)
        timer->stop();
    m_state->timers.clear();
    m_state->items.clear();
    DialogWindow* window = m_state->window;
    m_state->window = nullptr;
    delete window;
}

int Dialog::DoModal() {
    if (!Create())
        return -1;
    if (!m_state->ended)
        m_state->window->exec();
    const int result = m_state->result;
    Destroy();
    return result;
}

void Dialog::EndDialog(int result) {
    m_state->result = result;
    m_state->ended = true;
    if (m_state->window)
        m_state->window->FinishDialog(result);
}

LRESULT Dialog::Dispatch(unsigned message, WPARAM wParam, LPARAM lParam) {
    for (const MessageMapEntry& entry : MessageMap()) {
        if (entry.message != message)
            continue;
        if (message == msg::Command &&
            (entry.controlId != CommandId(wParam) || entry.code != CommandCode(wParam)))
            continue;
        return entry.thunk(*this, wParam, lParam);
    }
    return DefaultHandling(message, wParam, lParam);
}

LRESULT Dialog::DefaultHandling(unsigned message, WPARAM wParam, LPARAM) {
    if (message == msg::Command && CommandCode(wParam) == notify::Clicked) {
        if (CommandId(wParam) == IdOk)
            OnOK();
        else if (CommandId(wParam) == IdCancel)
            OnCancel();
    }
    return 0;
}

LRESULT Dialog::SendMessage(unsigned message, WPARAM wParam, LPARAM lParam) {
    return m_state->sink->Send(message, wParam, lParam);
}

bool Dialog::PostMessage(unsigned message, WPARAM wParam, LPARAM lParam) {
    return m_state->sink->Post(message, wParam, lParam);
}

// ---- controls ---------------------------------------------------------------------

QWidget* Dialog::Item(int id) const {
    auto it = m_state->items.find(id);
    if (it == m_state->items.end()) {
        assert(!"no control with this ID in the dialog");
        return nullptr;
    }
    return it->second;
}

QString Dialog::ItemText(int id) const {
    QWidget* widget = Item(id);
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        return combo->currentIndex() >= 0 ? combo->currentText() : QString();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
        return FromEditText(edit->toPlainText());
    if (auto* log = qobject_cast<ReceiveLog*>(widget))
        return log->Text();
    if (auto* group = qobject_cast<QGroupBox*>(widget))
        return group->title();
    return {};
}

void Dialog::SetItemText(int id, const QString& text) {
    QWidget* widget = Item(id);
    if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(text);
    else if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
        edit->setPlainText(ToEditText(text));
    else if (auto* log = qobject_cast<ReceiveLog*>(widget))
        log->SetText(text);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        group->setTitle(text);
}

void Dialog::SetItemInt(int id, int value) {
    SetItemText(id, QString::number(value));
}

namespace {
QComboBox* AsCombo(QWidget* widget) {
    auto* combo = qobject_cast<QComboBox*>(widget);
    assert(combo && "control is not a drop-down list");
    return combo;
}
} // namespace

int Dialog::ListAdd(int id, const QString& text) {
    auto* combo = AsCombo(Item(id));
    if (!combo)
        return -1;
    const int currentBefore = combo->currentIndex();
    combo->addItem(text);
    // Device paths are longer than the list's template width: let the dropped
    // list grow so every item can be read.
    const int wanted = combo->fontMetrics().horizontalAdvance(text) +
                       2 * combo->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 24;
    if (combo->view()->minimumWidth() < wanted)
        combo->view()->setMinimumWidth(wanted);
    // A drop-down list box starts without a selection; adding items selects nothing.
    if (currentBefore == -1 && combo->currentIndex() != -1)
        combo->setCurrentIndex(-1);
    return combo->count() - 1;
}

int Dialog::ListCount(int id) const {
    auto* combo = AsCombo(Item(id));
    return combo ? combo->count() : 0;
}

void Dialog::ListClear(int id) {
    if (auto* combo = AsCombo(Item(id)))
        combo->clear();
}

QString Dialog::ListText(int id, int index) const {
    auto* combo = AsCombo(Item(id));
    if (!combo || index < 0 || index >= combo->count())
        return {};
    return combo->itemText(index);
}

void Dialog::ListSetData(int id, int index, std::intptr_t data) {
    auto* combo = AsCombo(Item(id));
    if (combo && index >= 0 && index < combo->count())
        combo->setItemData(index, QVariant::fromValue<qlonglong>(data));
}

std::intptr_t Dialog::ListData(int id, int index) const {
    auto* combo = AsCombo(Item(id));
    if (!combo || index < 0 || index >= combo->count())
        return -1;
    const QVariant value = combo->itemData(index);
    return value.isValid() ? static_cast<std::intptr_t>(value.toLongLong()) : 0;
}

int Dialog::ListSelection(int id) const {
    auto* combo = AsCombo(Item(id));
    return combo ? combo->currentIndex() : -1;
}

int Dialog::ListSelect(int id, int index) {
    auto* combo = AsCombo(Item(id));
    if (!combo)
        return -1;
    if (index < 0 || index >= combo->count()) {
        combo->setCurrentIndex(-1);
        return -1;
    }
    combo->setCurrentIndex(index);
    return index;
}

int Dialog::ListSelectPrefix(int id, int after, const QString& prefix) {
    auto* combo = AsCombo(Item(id));
    if (!combo)
        return -1;
    const int count = combo->count();
    if (count == 0)
        return -1;
    const int start = (after < 0 || after >= count) ? 0 : after + 1;
    for (int step = 0; step < count; ++step) {
        const int index = (start + step) % count;
        if (combo->itemText(index).startsWith(prefix, Qt::CaseInsensitive)) {
            combo->setCurrentIndex(index);
            return index;
        }
    }
    return -1;
}

int Dialog::ListFindData(int id, std::intptr_t data) const {
    const int count = ListCount(id);
    for (int index = 0; index < count; ++index) {
        if (ListData(id, index) == data)
            return index;
    }
    return -1;
}

bool Dialog::IsChecked(int id) const {
    auto* box = qobject_cast<QAbstractButton*>(Item(id));
    return box && box->isChecked();
}

void Dialog::SetChecked(int id, bool checked) {
    if (auto* box = qobject_cast<QAbstractButton*>(Item(id)))
        box->setChecked(checked);
}

ReceiveLog* Dialog::Log(int id) const {
    auto* log = qobject_cast<ReceiveLog*>(Item(id));
    assert(log && "control is not a receive log");
    return log;
}

// ---- timers ---------------------------------------------------------------------

void Dialog::SetTimer(std::uintptr_t timerId, unsigned periodMs) {
    if (!m_state->window)
        return;
    QTimer*& timer = m_state->timers[timerId];
    if (!timer) {
        timer = new QTimer(m_state->window);
        QObject::connect(timer, &QTimer::timeout, m_state->window,
                         [this, timerId] { Dispatch(msg::Timer, timerId, 0); });
    }
    // The platform's shortest timer period.
    constexpr unsigned kMinimumPeriod = 10;
    timer->start(static_cast<int>(std::max(periodMs, kMinimumPeriod)));
}

void Dialog::KillTimer(std::uintptr_t timerId) {
    auto it = m_state->timers.find(timerId);
    if (it != m_state->timers.end())
        it->second->stop();
}

bool Dialog::IsTimerRunning(std::uintptr_t timerId) const {
    auto it = m_state->timers.find(timerId);
    return it != m_state->timers.end() && it->second->isActive();
}

unsigned Dialog::TimerPeriod(std::uintptr_t timerId) const {
    auto it = m_state->timers.find(timerId);
    if (it == m_state->timers.end() || !it->second->isActive())
        return 0;
    return static_cast<unsigned>(it->second->interval());
}

// ---- icon, painting, message boxes -------------------------------------------------

void Dialog::SetIcon(const QIcon& icon) {
    m_state->icon = icon;
    if (m_state->window)
        m_state->window->setWindowIcon(icon);
}

QIcon Dialog::Icon() const {
    return m_state->icon;
}

bool Dialog::IsMinimized() const {
    return m_state->window && m_state->window->isMinimized();
}

void Dialog::PaintIconCentered(const QIcon& icon) {
    if (m_state->window)
        m_state->window->PaintIcon(icon);
}

void Dialog::MessageBox(const QString& text, const QString& caption, MessageIcon icon) const {
    ShowMessage(this, text.toStdString(), caption.toStdString(), icon);
}

} // namespace plat
