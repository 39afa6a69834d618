// SPDX-License-Identifier: MIT
#include "platform/QtReporter.h"

#include "platform/Dialog.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <memory>

namespace plat {
namespace {

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// The window that gets the keys back once a box over `parent` is closed:
// the one that had them, else the box's parent or the modal window.
QPointer<QWidget> KeyboardOwner(QWidget* parent) {
    if (QWidget* active = QApplication::activeWindow()) {
        return active;
    }
    return parent != nullptr ? parent : QApplication::activeModalWidget();
}

// Whether or not a window manager would hand them back.
void ReturnKeyboard(const QPointer<QWidget>& owner) {
    // One read of the guarded pointer, checked once.
    QWidget* window = owner.data();
    if (window != nullptr && window->isVisible()) {
        window->activateWindow();
    }
}

void ShowBox(const MessageBoxCall& call) {
    QWidget* parent = call.owner ? call.owner->Window() : nullptr;
    const QPointer<QWidget> before = KeyboardOwner(parent);
    QMessageBox box(ToQtIcon(call.icon), QString::fromStdString(call.caption),
                    QString::fromStdString(call.text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    ReturnKeyboard(before);
}

// A window without a parent is blocked while an application-modal dialog
// runs (the main dialog does): it could be neither clicked nor typed into.
// A modeless box therefore belongs to the window at the root of the modal
// chain, which outlives the boxes that modal windows show themselves.
QWidget* ModelessParent(const MessageBoxCall& call) {
    if (call.owner != nullptr && call.owner->Window() != nullptr) {
        return call.owner->Window();
    }
    QWidget* window = QApplication::activeModalWidget();
    while (window != nullptr && window->parentWidget() != nullptr) {
        window = window->parentWidget()->window();
    }
    return window;
}

void ShowModelessBox(const MessageBoxCall& call, std::function<void()> dismissed) {
    QWidget* parent = ModelessParent(call);
    auto* box = new QMessageBox(ToQtIcon(call.icon), QString::fromStdString(call.caption),
                                QString::fromStdString(call.text), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Dismissed once: by the operator, or when the box goes with its parent.
    auto once = std::make_shared<std::function<void()>>(std::move(dismissed));
    const auto tell = [once] {
        if (*once) {
            auto fn = std::move(*once);
            *once = nullptr;
            fn();
        }
    };
    const QPointer<QWidget> before = KeyboardOwner(parent);
    QObject::connect(box, &QDialog::finished, box, [tell, before] {
        tell();
        ReturnKeyboard(before);
    });
    QObject::connect(box, &QObject::destroyed, tell);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace

void QtMessageReporter::ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        if (dismissed) {
            dismissed();
        }
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        ShowModelessBox(call, std::move(dismissed));
        return;
    }
    QMetaObject::invokeMethod(app, [call, dismissed = std::move(dismissed)]() mutable {
        ShowModelessBox(call, std::move(dismissed));
    });
}

void QtMessageReporter::Show(const MessageBoxCall& call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        ShowBox(call);
        return;
    }
    // Widgets live on the user-interface thread; the caller waits for the box.
    QMetaObject::invokeMethod(
        app, [&call] { ShowBox(call); }, Qt::BlockingQueuedConnection);
}

} // namespace plat
