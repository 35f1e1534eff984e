/*
 * Chooses the QLocale that numbers and dates are written in, and formats byte counts and speeds
 * with its decimal point. Both public locale calls go through forCategory, which puts the
 * environment question to namesCLocale first and asks Qt only when the answer is no. Nothing is
 * stored here between calls.
 */
#include "app/base/display_locale.h"

#include <cstdlib>
#include <string_view>

#include "core/model/byte_count.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

QLocale languageLocale() {
    return currentLanguage() == Language::vietnamese
               ? QLocale(QLocale::Vietnamese, QLocale::Vietnam)
               : QLocale(QLocale::English, QLocale::UnitedStates);
}

QLocale forCategory(const char* category) {
    if (DisplayLocale::namesCLocale(category)) {
        return languageLocale();
    }
    QLocale user;
    // A name Qt does not know reads as C too.
    return user.language() == QLocale::C ? languageLocale() : user;
}

}  // namespace

bool DisplayLocale::namesCLocale(const char* category,
                                 const std::function<const char*(const char*)>& getenv) {
    for (const char* name : {"LC_ALL", category, "LANG"}) {
        const char* value = getenv ? getenv(name) : std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string_view text(value);
        // The first variable that is set decides alone: with LC_ALL empty, LC_NUMERIC=C and
        // LANG=vi_VN.UTF-8 the answer is true and LANG is not read.
        return text == "C" || text == "POSIX" || text.starts_with("C.");
    }
    return true;
}

QLocale DisplayLocale::locale() {
    return forCategory("LC_NUMERIC");
}

QLocale DisplayLocale::dateLocale() {
    return forCategory("LC_TIME");
}

std::string DisplayLocale::bytes(int64_t count) {
    return ByteCount::bytes(count, locale().decimalPoint().toStdString());
}

std::string DisplayLocale::speed(double bytesPerSecond) {
    return ByteCount::speed(bytesPerSecond, locale().decimalPoint().toStdString());
}

}  // namespace kesto
