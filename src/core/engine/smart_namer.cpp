/*
 * Suggests a readable file name by asking a language model server on this machine, and judges
 * which names need one. A suggestion passes through a fixed chain: the preview and page must hold
 * enough real words, a loopback server and its first listed model must be found, and the chat
 * reply is cleaned into a file name. Last, that name must share a word with what is known about
 * the file. A step that fails ends the chain with no name. Nothing is kept between calls but
 * constant word lists, and requests can be stopped through a stop token.
 */
#include "core/engine/smart_namer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/engine/curl_options.h"
#include "core/model/file_names.h"
#include "core/support/file_extension.h"
#include "core/support/json.h"
#include "core/support/unicode.h"

namespace kesto::SmartNamer {
namespace {

// More is read than the prompt will take: the PDF title is searched for in all of it, and the word
// check sees all of it too.
constexpr size_t previewBytes = 16 * 1024;
constexpr size_t promptPreviewCharacters = 1500;
// 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr size_t maxReplyBytes = size_t(4) << 20;

// Parts of ordinary links that say nothing about the content; grounded() does not count them.
// Entries must be lower case and at least three letters long to match what words() gives.
const std::set<std::string>& stopWords() {
    static const std::set<std::string> words{"http", "https", "www",   "com",      "net",  "org",
                                             "html", "php",   "index", "download", "file", "files"};
    return words;
}

const std::set<std::string>& textExtensions() {
    static const std::set<std::string> extensions{"txt", "md",  "csv", "json", "html",
                                                  "htm", "xml", "srt", "vtt"};
    return extensions;
}

// Judged by the first scalar, so a letter followed by combining marks still counts as one letter.
bool isLetterCharacter(std::string_view grapheme) {
    const std::u32string scalars = unicode::toUtf32(grapheme);
    return !scalars.empty() && unicode::isLetter(scalars.front());
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// The round trip always gives valid UTF-8, which matters because a preview can end in the middle
// of a multi-byte character.
std::string decodeLossy(std::string_view bytes) {
    return unicode::toUtf8(unicode::toUtf32(bytes));
}

// Finds "/Title", optional white space, "(", 3 to 200 characters other than
// ")" and ")"; the whole fragment, or none.
std::optional<std::string> pdfTitle(std::string_view text) {
    const std::u32string scalars = unicode::toUtf32(text);
    const std::u32string key = U"/Title";
    // A match that fails one of the checks does not end the search; it goes on one character
    // further. "/Title (Annual Report)" passes with a length of 13 and is returned whole, key and
    // brackets included.
    for (size_t at = scalars.find(key); at != std::u32string::npos;
         at = scalars.find(key, at + 1)) {
        size_t i = at + key.size();
        while (i < scalars.size() && unicode::isWhitespace(scalars[i]))
            ++i;
        if (i >= scalars.size() || scalars[i] != U'(')
            continue;
        // The first closing bracket ends the title, even one that belongs to its text.
        const size_t close = scalars.find(U')', i + 1);
        if (close == std::u32string::npos)
            continue;
        const size_t length = close - i - 1;
        if (length < 3 || length > 200)
            continue;
        return unicode::toUtf8(std::u32string_view(scalars).substr(at, close + 1 - at));
    }
    return std::nullopt;
}

struct CurlDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    // Returning fewer bytes than were offered makes curl abort the transfer, so a reply that is
    // too long becomes a failure and not a cut-off body.
    if (body->size() + bytes > maxReplyBytes)
        return 0;
    body->append(data, bytes);
    return bytes;
}

// One request to the model server; the body of a 200 answer, or none.
int stopRequested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any value but 0 makes curl abort the transfer, which then counts as no answer.
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Sends a GET, or a POST when there is a body. Curl is given the addresses of `body`, `stop` and
// the post data, so all three must live until the transfer is over.
std::optional<std::string> modelRequest(const std::string& url, const std::string* postBody,
                                        std::chrono::seconds timeout, std::stop_token stop = {}) {
    curl::ensureGlobalInit();
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy)
        return std::nullopt;
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // The server is on this machine: no proxy may see file contents.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    // Bounds the connecting alone; the timeout below covers the whole request, connecting
    // included.
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, long(timeout.count() * 1000));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    // Checked several times a second, also while the model is silent.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &stopRequested);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &stop);
    curl_slist* headers = nullptr;
    if (postBody) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
        // Curl does not copy this data. The size is passed too, so that curl need not look for a
        // terminating zero.
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, postBody->c_str());
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size()));
    }
    const CURLcode result = curl_easy_perform(easy.get());
    // The list must outlive the transfer; for a GET it is null, which this call accepts.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Curl does not follow redirects unless told to, so a 3xx answer also ends as none.
    if (result != CURLE_OK || status != 200)
        return std::nullopt;
    return body;
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    if (!host.starts_with("127."))
        return false;
    // The prefix alone would let a name such as "127.example.org" through, so only digits and dots
    // may appear.
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<std::string> chat(const std::string& server, const std::string& model,
                                const std::string& question, std::stop_token stop) {
    // With "stream" off the answer is a single JSON object, which the one parse below relies on.
    const Json request = {
        {"model", model},
        {"messages", Json::array({Json{{"role", "system"}, {"content", std::string(instruction)}},
                                  Json{{"role", "user"}, {"content", question}}})},
        {"stream", false},
    };
    const std::string body = dumpJson(request);
    // A small local model may think for a while; it must still end.
    const auto reply = modelRequest(server + "/api/chat", &body, std::chrono::seconds(120), stop);
    if (!reply)
        return std::nullopt;
    const auto json = parseJson(*reply);
    if (!json || !json->is_object())
        return std::nullopt;
    // Each level is checked to be an object before it is searched, so a reply of another shape
    // gives none.
    const auto message = json->find("message");
    if (message == json->end() || !message->is_object())
        return std::nullopt;
    return jsonString(*message, "content");
}

}  // namespace

// Compared with a lower-case name that has lost its extension, so entries must be written that
// way.
const std::set<std::string>& generic() {
    static const std::set<std::string> names{
        "download", "file",     "index",    "video", "attachment", "get",    "view",
        "export",   "untitled", "document", "media", "stream",     "output", "data"};
    return names;
}

// True for names that tell a reader little: empty or generic ones, hash-like ones, ones with
// hardly any letters, and long runs without a separator.
bool looksUgly(std::string_view fileName) {
    const std::string base = unicode::lowercased(withoutFileExtension(fileName));
    if (base.empty() || generic().contains(base))
        return true;

    // Capitals are not needed here because `base` is already in lower case.
    static constexpr std::string_view hashAlphabet = "0123456789abcdef-_";
    size_t characters = 0, hashLike = 0, letters = 0;
    auto count = [&](std::string_view grapheme) {
        ++characters;
        if (grapheme.size() == 1 && hashAlphabet.find(grapheme.front()) != std::string_view::npos)
            ++hashLike;
        if (isLetterCharacter(grapheme))
            ++letters;
    };
    // Asked of every finished download, on the main thread. Most names are
    // ASCII, where each byte but a CR before an LF is a character of its own:
    // segmenting them would cost more than the rest of the rule.
    const bool ascii = std::all_of(base.begin(), base.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && base.find("\r\n") == std::string::npos) {
        for (size_t i = 0; i < base.size(); ++i)
            count(std::string_view(base).substr(i, 1));
    } else {
        for (std::string_view grapheme : unicode::graphemes(base))
            count(grapheme);
    }
    // Of 16 characters, 14 from the alphabet give 0.875 and count as a hash, while 13 give 0.8125
    // and do not.
    if (characters >= 16 && double(hashLike) / double(characters) > 0.85)
        return true;
    // Catches names made of numbers, such as "20240115", which are too short for the rule above.
    if (letters < 3)
        return true;
    // Only ASCII letters and digits can pass, so bytes and characters are the same count here.
    // Words run together, such as "annualreportfortheyear" with 22 letters, are caught as well.
    return base.size() >= 20 && std::all_of(base.begin(), base.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// Gives the text of a text file, the title entry of a PDF, and none for other types. An empty text
// file gives an empty string, not none.
std::optional<std::string> preview(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes(previewBytes, '\0');
    size_t filled = 0;
    // A read may return less than asked for, so it is repeated until the buffer is full or the
    // file ends; an interrupted read is simply tried again.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            filled = 0;  // a read error counts as no data
            break;
        }
        if (got == 0)
            break;
        filled += size_t(got);
    }
    ::close(fd);
    // Cuts off the zero bytes the buffer was filled with beyond what was read.
    bytes.resize(filled);

    const std::string extension = unicode::lowercased(fileExtension(file.filename().string()));
    if (textExtensions().contains(extension))
        return decodeLossy(bytes);
    if (extension == "pdf") {
        if (auto title = pdfTitle(decodeLossy(bytes)))
            return "PDF " + *title;
    }
    return std::nullopt;
}

std::set<std::string> words(std::string_view text) {
    std::set<std::string> found;
    const std::string lower = unicode::lowercased(text);
    std::string word;
    size_t length = 0;
    auto flush = [&] {
        // The length counts characters and not bytes, so the limit of three is the same in every
        // script. "Report-2024_v2 final" gives "report" and "final": digits and signs end a word,
        // and the lone "v" is too short.
        if (length >= 3)
            found.insert(word);
        word.clear();
        length = 0;
    };
    for (std::string_view grapheme : unicode::graphemes(lower)) {
        if (isLetterCharacter(grapheme)) {
            word += grapheme;
            ++length;
        } else {
            flush();
        }
    }
    // The last word has no separator after it to flush it.
    flush();
    return found;
}

bool grounded(std::string_view text) {
    size_t count = 0;
    for (const auto& word : words(text))
        count += stopWords().contains(word) ? 0 : 1;
    return count >= 2;
}

std::optional<std::string> clean(std::string_view reply) {
    // Trimmed before the cut at the first line break, so a reply that begins with empty lines
    // still yields its first real line.
    std::u32string text = unicode::toUtf32(unicode::trimWhitespace(reply));
    const auto lineEnd = std::find_if(text.begin(), text.end(), isLineBreak);
    text.erase(lineEnd, text.end());

    // Quotes and emphasis marks around a reply go from both ends: **Annual Report.pdf** becomes
    // Annual Report.pdf, and the extension step below leaves Annual Report.
    static constexpr std::u32string_view trimmed = U"\"'`*. ";
    const size_t first = text.find_first_not_of(trimmed);
    if (first == std::u32string::npos)
        return std::nullopt;
    const size_t last = text.find_last_not_of(trimmed);
    std::string name = unicode::toUtf8(std::u32string_view(text).substr(first, last + 1 - first));

    // A reply of this one word, in any case, means that there is no suggestion.
    if (unicode::lowercased(name) == "skip")
        return std::nullopt;
    const size_t characters = unicode::graphemeCount(name);
    if (characters < 3 || characters > 90)
        return std::nullopt;
    // Only an ending of one to four characters is taken for an extension; a longer one stays part
    // of the name.
    if (const size_t extensionLength = unicode::graphemeCount(fileExtension(name));
        extensionLength >= 1 && extensionLength <= 4)
        name.resize(withoutFileExtension(name).size());
    // The sanitiser never gives an empty name: it falls back to a generic
    // one, which must not replace the file's own. A name with nothing but
    // what it trims (blanks of any kind, dots) is no name.
    const std::u32string rest = unicode::toUtf32(name);
    if (std::ranges::all_of(rest, [](char32_t c) { return c == U'.' || unicode::isWhitespace(c); }))
        return std::nullopt;
    std::string safe = FileNames::sanitize(name);
    if (safe.empty())
        return std::nullopt;
    return safe;
}

std::string prompt(std::string_view fileName, const Url& url, const std::optional<Url>& page,
                   const std::optional<std::string>& preview) {
    std::string text =
        "Current name: " + std::string(fileName) + "\nDownload link: " + url.string() + "\n";
    if (page)
        text += "Found on page: " + page->string() + "\n";
    // The preview comes last and is cut by whole characters, so none is split.
    if (preview && !preview->empty())
        text += "Beginning of the file:\n" +
                std::string(unicode::prefixGraphemes(*preview, promptPreviewCharacters)) + "\n";
    return text;
}

std::optional<std::string> modelServer() {
    const char* configured = std::getenv("OLLAMA_HOST");
    std::string text = configured && *configured ? configured : "127.0.0.1:11434";
    std::string scheme = "http";
    if (const size_t colon = text.find("://"); colon != std::string::npos) {
        scheme = unicode::lowercased(text.substr(0, colon));
        if (scheme != "http" && scheme != "https")
            return std::nullopt;
        text.erase(0, colon + 3);
    }
    const auto parsed = Url::parse(scheme + "://" + text);
    if (!parsed)
        return std::nullopt;
    std::string host = unicode::lowercased(parsed->host());
    // The address a server listens on everywhere is reached here on loopback.
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "[::]")
        host = "[::1]";
    // Any other host is refused, because the prompt carries part of the file.
    if (!isLoopbackHost(host))
        return std::nullopt;
    // Built anew from its parts, so a path in the setting is dropped and the callers can append
    // their own.
    return scheme + "://" + host + ":" + std::to_string(parsed->port().value_or(11434));
}

namespace {

std::optional<std::string> firstModel(std::stop_token stop) {
    const auto server = modelServer();
    if (!server)
        return std::nullopt;
    const auto reply =
        modelRequest(*server + "/api/tags", nullptr, std::chrono::seconds(5), std::move(stop));
    if (!reply)
        return std::nullopt;
    const auto json = parseJson(*reply);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto models = json->find("models");
    if (models == json->end() || !models->is_array())
        return std::nullopt;
    // Takes the first entry with a usable name, trying "name" before "model"; entries of another
    // shape are passed over.
    for (const auto& model : *models) {
        if (!model.is_object())
            continue;
        if (auto name = jsonString(model, "name"); name && !name->empty())
            return name;
        if (auto name = jsonString(model, "model"); name && !name->empty())
            return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> availableModel(std::stop_token stop) {
    return firstModel(std::move(stop));
}

// Sends a request on every call, as the answer is not kept.
bool available(std::stop_token stop) {
    return availableModel(std::move(stop)).has_value();
}

// Blocks the calling thread: up to 5 seconds for the list of models, then up to 120 for the reply,
// unless `stop` ends it sooner.
std::optional<std::string> suggestNow(std::string_view fileName, const Url& url,
                                      const std::optional<Url>& page,
                                      const std::optional<std::string>& preview,
                                      std::stop_token stop) {
    // Grounding is checked before the model is asked, so a file with neither
    // a usable preview nor a page never costs a model call.
    const std::string source = preview.value_or("") + " " + (page ? page->string() : "");
    if (!grounded(source))
        return std::nullopt;
    const auto server = modelServer();
    const auto model = firstModel(stop);
    if (!server || !model)
        return std::nullopt;
    const auto reply = chat(*server, *model, prompt(fileName, url, page, preview), stop);
    if (!reply)
        return std::nullopt;
    auto name = clean(*reply);
    if (!name)
        return std::nullopt;
    // The link's words count here although they did not count for grounding. With "Quarterly
    // Budget" in the preview, "Budget Overview" passes through "budget", while a name with no
    // known word is dropped as made up.
    const auto known = words(source + " " + url.string());
    const auto proposed = words(*name);
    const bool shares = std::any_of(proposed.begin(), proposed.end(),
                                    [&](const std::string& word) { return known.contains(word); });
    if (!shares)
        return std::nullopt;
    return name;
}

}  // namespace kesto::SmartNamer
