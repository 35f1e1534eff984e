#include "app/base/app_identity.h"

#include <QAccessibleObject>
#include <QGuiApplication>

namespace kesto {
namespace {

// Qt names the application to assistive technology by its application name,
// which also names Qt's folders and the X11 window class and so stays
// "Kesto"; a screen reader says the name users read.
class NamedApplication : public QAccessibleApplication {
  public:
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            return AppIdentity::visibleName();
        }
        return QAccessibleApplication::text(kind);
    }
};

QAccessibleInterface* applicationInterface(const QString&, QObject* object) {
    return object == QCoreApplication::instance() ? new NamedApplication : nullptr;
}

}  // namespace

QString AppIdentity::visibleName() {
    return QStringLiteral("Mirelund");
}

void AppIdentity::apply() {
    QGuiApplication::setApplicationName(QStringLiteral("Kesto"));
    QGuiApplication::setApplicationDisplayName(visibleName());
    QGuiApplication::setDesktopFileName(QStringLiteral("kesto"));
    QAccessible::installFactory(applicationInterface);
}

}  // namespace kesto
