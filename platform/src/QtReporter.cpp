// SPDX-License-Identifier: MIT
#include "platform/QtReporter.h"

#include "platform/Dialog.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>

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

void ShowBox(const MessageBoxCall& call) {
    QWidget* parent = call.owner ? call.owner->Window() : nullptr;
    QMessageBox box(ToQtIcon(call.icon), QString::fromStdString(call.caption),
                    QString::fromStdString(call.text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ShowModelessBox(const MessageBoxCall& call, std::function<void()> dismissed) {
    QWidget* parent = call.owner ? call.owner->Window() : nullptr;
    auto* box = new QMessageBox(ToQtIcon(call.icon), QString::fromStdString(call.caption),
                                QString::fromStdString(call.text), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [dismissed = std::move(dismissed)] {
        if (dismissed)
            dismissed();
    });
    box->show();
}

} // namespace

void QtMessageReporter::ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        if (dismissed)
            dismissed();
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
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        ShowBox(call);
        return;
    }
    // Widgets live on the user-interface thread; the caller waits for the box.
    QMetaObject::invokeMethod(
        app, [&call] { ShowBox(call); }, Qt::BlockingQueuedConnection);
}

} // namespace plat
