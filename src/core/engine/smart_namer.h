#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/support/url.h"

namespace kesto::SmartNamer {

// Base names that say nothing about a file.
const std::set<std::string>& generic();

// What the model is told before every prompt.
inline constexpr std::string_view instruction =
    "You rename downloaded files. Reply with ONLY a short, human-readable file name (2-8 words, "
    "no extension, no quotes, no path). Keep the language of the content. If you cannot tell "
    "what the file is, reply exactly: SKIP";

// True when the name (with its extension) says nothing about the content:
// empty, generic, hash-like, with fewer than three letters, or a long run of
// ASCII letters and digits.
bool looksUgly(std::string_view fileName);

// The head of a text file (16 KiB at most) or the title fragment of a PDF;
// none for other files or when the file cannot be read.
std::optional<std::string> preview(const std::filesystem::path& file);

// The distinct lower-case words of three or more letters.
std::set<std::string> words(std::string_view text);
// True when the text holds two or more words outside the stop words.
bool grounded(std::string_view text);
// The model's reply made into a base name, or none when it is unusable.
std::optional<std::string> clean(std::string_view reply);
// The question put to the model.
std::string prompt(std::string_view fileName, const Url& url, const std::optional<Url>& page,
                   const std::optional<std::string>& preview);

// The local model server: an Ollama-compatible API on loopback, at
// OLLAMA_HOST (default 127.0.0.1:11434). None when OLLAMA_HOST names a host
// that is not this machine.
std::optional<std::string> modelServer();
// The model to ask (the first the server lists), or none when no server
// answers or it has no model: the model is then unavailable. Asking `stop`
// ends the wait at once, with none.
std::optional<std::string> availableModel(std::stop_token stop = {});
bool available(std::stop_token stop = {});

// Asks the model for a better base name (without extension, sanitised) and
// accepts it only when it is clean and shares a word with what is known about
// the file. Blocks the calling thread while the model answers. Never fails:
// every problem gives none.
// Asking `stop` ends the wait for the model at once, with none.
std::optional<std::string> suggestNow(std::string_view fileName, const Url& url,
                                      const std::optional<Url>& page,
                                      const std::optional<std::string>& preview,
                                      std::stop_token stop = {});

}  // namespace kesto::SmartNamer
