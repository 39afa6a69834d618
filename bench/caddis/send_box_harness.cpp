// SPDX-License-Identifier: MIT
// The send box with a long line: the time "Hex发送" takes to turn a 1 MB
// text into its 3 M-character hexadecimal form and back (read the box,
// convert, put the result in, and the repaint that follows), against the
// same round trip on a 1 kB box; and the processor time a focused box
// holding that hexadecimal line uses while its caret blinks, against the
// same box holding 1 kB; and the resident memory left after an operator's
// rounds of pasting 1 MB and deleting it again, against the empty box; and
// the longest the event loop waits while 1 MB is pasted (the card's poll
// waits as long), in steps against all at once.
#include "harness.h"

#include "TextConvert.h"

#include "platform/Heap.h"
#include "platform/SendBox.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

const char kUsage[] = "usage: caddis_send_box_harness [--brief] [--megabytes N]\n"
                      "  Toggles hexadecimal form on a send box holding N MB of text\n"
                      "  (default 1) and measures the idle cost of its blinking caret.\n"
                      "  --brief   a quick run that only checks the harness works\n";

QString PlainText(qsizetype size) {
    QString text;
    text.reserve(size);
    while (text.size() < size) {
        text += QStringLiteral("UART Send Data Test. 0123456789 abcdefghijklmnop\r\n");
    }
    text.truncate(size);
    return text;
}

double Seconds(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void Settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

struct Toggles {
    double toHex;
    double toText;
};

// One toggle to hexadecimal and back, as the dialog's click handler does
// each, with the repaint that follows.
Toggles RoundTrip(plat::SendBox& box, const QString& text) {
    box.SetText(text);
    Settle();
    auto toggle = [&box](bool toHex) {
        QElapsedTimer timer;
        timer.start();
        box.SetText(*ConvertSendText(nullptr, box.Text(), toHex));
        box.repaint();
        return Seconds(timer);
    };
    Toggles times{toggle(true), 0};
    times.toText = toggle(false);
    if (box.Text() != text) {
        std::fprintf(stderr, "the round trip changed the text\n");
        std::exit(1);
    }
    return times;
}

double ProcessSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// Share of a core the focused box uses over `seconds` of idle blinking.
double IdleShare(plat::SendBox& box, const QString& text, double seconds) {
    box.SetText(text);
    box.setFocus();
    box.activateWindow();
    Settle();
    QEventLoop warmup;
    QTimer::singleShot(1500, &warmup, &QEventLoop::quit);
    warmup.exec();
    const double cpu0 = ProcessSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return (ProcessSeconds() - cpu0) / Seconds(wall);
}

void Key(QWidget& widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(&widget, &release);
}

// Ctrl+V of `text` into the empty box and Ctrl+A, Delete, `rounds` times, as
// the operator fills and empties the box between sends.
void PasteAndDelete(plat::SendBox& box, const QString& text, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        Key(box, Qt::Key_V, Qt::ControlModifier);
        Settle();
        if (box.Text().size() != text.size()) {
            std::fprintf(stderr, "the paste put %lld characters in the box, not %lld\n",
                         static_cast<long long>(box.Text().size()),
                         static_cast<long long>(text.size()));
            std::exit(1);
        }
        Key(box, Qt::Key_A, Qt::ControlModifier);
        Key(box, Qt::Key_Delete);
        Settle();
        if (!box.Text().isEmpty()) {
            std::fprintf(stderr, "Ctrl+A, Delete left text in the box\n");
            std::exit(1);
        }
    }
}

// The longest time the event loop is held while `text` is pasted (Ctrl+V)
// into the empty box: the key's own handling, then every gap between two
// turns of the loop until the paste is all in; `atOnce` puts it all in
// within the key's handling.
double LongestHold(plat::SendBox& box, const QString& text, bool atOnce) {
    box.SetText(QString());
    Settle();
    QElapsedTimer clock;
    clock.start();
    Key(box, Qt::Key_V, Qt::ControlModifier);
    if (atOnce) {
        box.FinishPaste();
    }
    double longest = Seconds(clock);
    clock.restart();
    while (box.Pasting()) {
        QCoreApplication::processEvents();
        longest = std::max(longest, Seconds(clock));
        clock.restart();
    }
    if (box.Text().size() != text.size()) {
        std::fprintf(stderr, "the paste put %lld characters in the box, not %lld\n",
                     static_cast<long long>(box.Text().size()),
                     static_cast<long long>(text.size()));
        std::exit(1);
    }
    return longest;
}

} // namespace

int main(int argc, char** argv) {
    harness::Options args(argc, argv, kUsage);
    const bool brief = args.Flag("--brief");
    const double megabytes = args.Number("--megabytes", brief ? 0.25 : 1.0);
    const int rounds = brief ? 1 : 5;
    const double idleSeconds = brief ? 2 : 10;
    args.Done();

    QApplication app(argc, argv);
    plat::SendBox box;
    box.resize(360, 60); // about the size of the send boxes in the dialog
    box.show();
    Settle();

    const QString small = PlainText(1024);
    const QString large = PlainText(static_cast<qsizetype>(megabytes * 1024 * 1024));
    std::vector<double> smallHex;
    std::vector<double> smallText;
    std::vector<double> largeHex;
    std::vector<double> largeText;
    for (int i = 0; i < rounds; ++i) {
        const Toggles s = RoundTrip(box, small);
        const Toggles l = RoundTrip(box, large);
        smallHex.push_back(s.toHex);
        smallText.push_back(s.toText);
        largeHex.push_back(l.toHex);
        largeText.push_back(l.toText);
    }
    harness::Result("send_box_toggle_to_hex_s", harness::Median(smallHex),
                    harness::Median(largeHex));
    harness::Result("send_box_toggle_to_text_s", harness::Median(smallText),
                    harness::Median(largeText));

    const ByteBuffer smallBytes = WideToAnsi(small);
    const ByteBuffer largeBytes = WideToAnsi(large);
    const double smallIdle =
        IdleShare(box, BytesToHexText(smallBytes.data(), smallBytes.size()), idleSeconds);
    const double largeIdle =
        IdleShare(box, BytesToHexText(largeBytes.data(), largeBytes.size()), idleSeconds);
    harness::Result("send_box_idle_caret_core_share", smallIdle, largeIdle);

    QGuiApplication::clipboard()->setText(large);
    std::vector<double> atOnce;
    std::vector<double> inSteps;
    for (int i = 0; i < rounds; ++i) {
        atOnce.push_back(LongestHold(box, large, true));
        inSteps.push_back(LongestHold(box, large, false));
    }
    harness::Result("send_box_paste_longest_hold_s", harness::Median(atOnce),
                    harness::Median(inSteps));

    // The box empty again after pastes and deletes weighs what it did before
    // them (the clipboard's copy of the text is there in both; what the
    // phases above freed is given back first).
    const QString pasted = PlainText(static_cast<qsizetype>(megabytes * 1024 * 1024));
    box.SetText(QString());
    box.setFocus();
    QGuiApplication::clipboard()->setText(pasted);
    Settle();
    plat::ReleaseFreeHeap();
    const double before = harness::ResidentBytes();
    const int pastes = brief ? 3 : 10;
    PasteAndDelete(box, pasted, pastes);
    const double after = harness::ResidentBytes();
    std::printf("resident with the box empty: %.1f MB before, %.1f MB after %d pastes and "
                "deletes\n",
                before / 1e6, after / 1e6, pastes);
    harness::Result("send_box_resident_after_pastes_MB", before / 1e6, after / 1e6);
    return 0;
}
