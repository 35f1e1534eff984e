#include "app/base/app_identity.h"

#include <QGuiApplication>

namespace kesto {

QString AppIdentity::visibleName() {
    return QStringLiteral("Mirelund");
}

void AppIdentity::apply() {
    QGuiApplication::setApplicationName(QStringLiteral("Kesto"));
    QGuiApplication::setApplicationDisplayName(visibleName());
    QGuiApplication::setDesktopFileName(QStringLiteral("kesto"));
}

}  // namespace kesto
