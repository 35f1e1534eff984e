#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace kesto::test {

// Hands the next real file dialog to `look` once it is up (within `wait`),
// then makes sure it closes so that the panel's call returns. Main thread.
inline void whenDialogShows(std::function<void(QFileDialog&)> look,
                            std::chrono::seconds wait = std::chrono::seconds(5)) {
    auto* timer = new QTimer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, look = std::move(look)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (dialog == nullptr) {
            ADD_FAILURE() << "no file dialog came up";
            return;
        }
        look(*dialog);
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
    timer->start(10);
}

}  // namespace kesto::test
