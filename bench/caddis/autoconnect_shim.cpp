// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into an unmodified caddis by the processor-time
// harness: once the main dialog is up it selects the adapter named in
// CADDIS_BENCH_ADAPTER, presses "连接" when CADDIS_BENCH_CONNECT is 1, and
// writes the connect button's text to the file CADDIS_BENCH_READY. After
// that it does nothing, so the process's processor time is caddis's own.
#include "resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

namespace {

template <class T> T* Control(QWidget* window, int id) {
    return window->findChild<T*>(QStringLiteral("control%1").arg(id));
}

void Drive() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* adapters = Control<QComboBox>(window, IDC_ADAPTER);
        auto* connect = Control<QAbstractButton>(window, IDC_CONNECT);
        if (adapters == nullptr || connect == nullptr || !window->isVisible())
            continue;
        const int adapter = adapters->findText(qEnvironmentVariable("CADDIS_BENCH_ADAPTER"));
        if (adapter >= 0)
            adapters->setCurrentIndex(adapter);
        if (qEnvironmentVariable("CADDIS_BENCH_CONNECT") == QLatin1String("1") && adapter >= 0)
            connect->click();
        QFile ready(qEnvironmentVariable("CADDIS_BENCH_READY"));
        if (ready.open(QIODevice::WriteOnly))
            ready.write(adapter >= 0 ? connect->text().toUtf8() : QByteArray("no adapter"));
        return;
    }
    // The dialog is not shown yet.
    QTimer::singleShot(20, Drive);
}

void Start() {
    if (qEnvironmentVariableIsSet("CADDIS_BENCH_READY"))
        QTimer::singleShot(0, Drive);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
