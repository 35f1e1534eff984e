/*
 * Picks the locale for figures and hands its decimal point to the shared byte and speed
 * formatters.
 */
#include "app/kit/display_locale.h"

#include "core/model/byte_count.h"
#include "core/model/localization.h"

namespace kesto {

QLocale DisplayLocale::locale() {
    QLocale user;
    // Without a usable locale in the environment the interface language decides, so Vietnamese
    // gets a decimal comma.
    if (user.language() == QLocale::C) {
        return currentLanguage() == Language::vietnamese
                   ? QLocale(QLocale::Vietnamese, QLocale::Vietnam)
                   : QLocale(QLocale::English, QLocale::UnitedStates);
    }
    return user;
}

std::string DisplayLocale::bytes(int64_t count) {
    return ByteCount::bytes(count, locale().decimalPoint().toStdString());
}

std::string DisplayLocale::speed(double bytesPerSecond) {
    return ByteCount::speed(bytesPerSecond, locale().decimalPoint().toStdString());
}

}  // namespace kesto
