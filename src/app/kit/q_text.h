#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace kesto {

// Texts cross from the core (UTF-8) into widgets here.
inline QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString qtext(const char* text) {
    return QString::fromUtf8(text);
}
inline QString qtext(const QString& text) {
    return text;
}

}  // namespace kesto
